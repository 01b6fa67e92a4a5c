// Helper threads for the length of a scope: how many a load takes, and that they are stopped
// and waited for before the scope is left, however it is left.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/HelperThreads.h"

namespace {

using platform::CHelperThreads;

TEST(HelperThreads, ThreadsForAPartsCountFollowTheWishTheProcessorsAndTheParts) {
    struct Case {
        std::size_t nParts;
        unsigned nWanted;
        unsigned nExpected;
    };
    const Case cases[] = {
        {0, 4, 1}, {3, 8, 1},  // too few parts to share
        {4, 8, 4}, {5, 3, 3}, {100, 1, 1}, {100, 12, 12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CHelperThreads::ForParts(c.nParts, c.nWanted), c.nExpected)
            << c.nParts << " parts, " << c.nWanted << " wanted";
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
    const auto nProcessors = static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned nChosen = CHelperThreads::ForParts(1000, 0);
    EXPECT_EQ(nChosen, std::min(nProcessors, 8U));
}

// The work waits until it is told to stop: the scope's end must stop it before it waits for
// the threads, also when the scope is left by an exception. (A copy not stopped gives up after
// ten seconds, so that the test fails instead of hanging.)
TEST(HelperThreads, LeavingTheScopeStopsTheWorkAndWaitsForIt) {
    std::atomic<bool> bStop{false};
    std::atomic<int> nRunning{0};
    std::atomic<int> nStopped{0};
    const auto work = [&]() {
        nRunning.fetch_add(1);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!bStop.load() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
        nStopped.fetch_add(bStop.load() ? 1 : 0);
    };
    EXPECT_THROW(
        {
            CHelperThreads helpers;
            ASSERT_EQ(helpers.Start(3, work, [&]() { bStop.store(true); }), 3U);
            while (nRunning.load() < 3) {
                std::this_thread::yield();
            }
            throw std::runtime_error("left early");
        },
        std::runtime_error);
    EXPECT_EQ(nStopped.load(), 3);
}

}  // namespace
