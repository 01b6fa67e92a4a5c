// Threads that work beside the calling one for the length of a scope.
//
// Start runs one function on up to n new threads; the destructor first calls the stop
// function given to Start, which must make every running copy of the work return soon, and
// then waits for all of them. A thread the system refuses to start is done without: the
// work must not depend on how many threads run it (the calling thread always takes part).
// Not thread-safe itself; the work and the stop function must be.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace platform {

class CHelperThreads {
public:
    CHelperThreads() = default;
    CHelperThreads(const CHelperThreads&) = delete;
    CHelperThreads& operator=(const CHelperThreads&) = delete;
    ~CHelperThreads();

    // Starts up to nHelpers threads, each running work once; returns how many started.
    unsigned Start(unsigned nHelpers, const std::function<void()>& work,
                   std::function<void()> stop = {});

    // Threads a load of nParts parts should use, the calling one included: nWanted (0: one
    // per processor this process may run on, up to eight), never more than the parts, and
    // one only when there are fewer than four.
    static unsigned ForParts(std::size_t nParts, unsigned nWanted);

private:
    std::vector<std::thread> m_threads;
    std::function<void()> m_stop;
};

}  // namespace platform
