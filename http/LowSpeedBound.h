// The low-speed bound of a download: from the first byte of a response on, fewer than
// kMinBytes received in any window of the given length fails the transfer (curl's
// --speed-limit/--speed-time). A server that trickles a byte now and then, which the bound on
// a single wait never catches, so ends the download.
//
//   CLowSpeedBound bound(60000);
//   bound.Start();                      // before the response's first byte
//   ... wait at most bound.WaitLimitMs(nReceiveMs) for bytes ...
//   bound.Received(n);                   // after each receive of n > 0 bytes
//   if (bound.Exceeded()) -> fail
//
// The bound is exact: the window slides with every byte. It keeps the arrivals of its
// window that may still matter, at most kMinBytes + 1 of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

class CLowSpeedBound {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint64_t kMinBytes = 1024;
    static constexpr int kDefaultWindowMs = 60000;

    explicit CLowSpeedBound(int nWindowMs = kDefaultWindowMs);

    void SetWindowMs(int nWindowMs) { m_nWindowMs = nWindowMs; }

    // Forgets all arrivals: the next Received() is the first byte of a new response.
    void Start();
    // nBytes arrived now (or at when, for a test).
    void Received(std::uint64_t nBytes) { Received(nBytes, Clock::now()); }
    void Received(std::uint64_t nBytes, Clock::time_point when);

    // Whether some window of the response so far, ending now or at when, held too few bytes.
    bool Exceeded() const { return Exceeded(Clock::now()); }
    bool Exceeded(Clock::time_point when) const;
    // The longest the next wait for bytes may take: nWaitMs, or less when the bound would be
    // reached before it ends. 0 once it is reached. No bound applies before the first byte.
    int WaitLimitMs(int nWaitMs) const { return WaitLimitMs(nWaitMs, Clock::now()); }
    int WaitLimitMs(int nWaitMs, Clock::time_point when) const;

private:
    // When too few bytes will lie in the window unless more arrive; only with arrivals.
    Clock::time_point Deadline() const;

    int m_nWindowMs;
    // Arrivals (time, bytes) of which all but the oldest hold fewer than kMinBytes together.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> m_arrivals;
    std::uint64_t m_nHeld;  // bytes of m_arrivals
};
