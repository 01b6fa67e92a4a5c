#include "http/LowSpeedBound.h"

#include <cassert>

CLowSpeedBound::CLowSpeedBound(int nWindowMs) : m_nWindowMs(nWindowMs), m_nHeld(0) {}

void CLowSpeedBound::Start() {
    m_arrivals.clear();
    m_nHeld = 0;
}

void CLowSpeedBound::Received(std::uint64_t nBytes, Clock::time_point when) {
    if (nBytes == 0) {
        return;
    }
    m_arrivals.emplace_back(when, nBytes);
    m_nHeld += nBytes;
    // An arrival is needed only while the later ones alone are too few: once they reach
    // the minimum, every window that holds the older one holds them too, or lies later.
    while (m_arrivals.size() > 1 && m_nHeld - m_arrivals.front().second >= kMinBytes) {
        m_nHeld -= m_arrivals.front().second;
        m_arrivals.pop_front();
    }
    // All but the oldest hold fewer than kMinBytes together, each at least one byte.
    assert(m_arrivals.size() == 1 || m_nHeld - m_arrivals.front().second < kMinBytes);
    assert(m_arrivals.size() <= kMinBytes + 1);
}

CLowSpeedBound::Clock::time_point CLowSpeedBound::Deadline() const {
    assert(!m_arrivals.empty());
    // The window holds enough until the oldest needed arrival leaves it. While fewer than
    // the minimum have arrived at all, that arrival is the response's first byte.
    return m_arrivals.front().first + std::chrono::milliseconds(m_nWindowMs);
}

bool CLowSpeedBound::Exceeded(Clock::time_point when) const {
    return !m_arrivals.empty() && when >= Deadline();
}

int CLowSpeedBound::WaitLimitMs(int nWaitMs, Clock::time_point when) const {
    if (m_arrivals.empty()) {
        return nWaitMs;
    }
    const Clock::time_point deadline = Deadline();
    if (when >= deadline) {
        return 0;
    }
    // Rounded up (at least 1 ms), so the wait ends at or just after the deadline, never
    // before it: a wait that timed out then always means the bound was reached.
    const auto nLeft = std::chrono::ceil<std::chrono::milliseconds>(deadline - when).count();
    return nLeft < nWaitMs ? static_cast<int>(nLeft) : nWaitMs;
}
