#include "platform/PageBuffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace platform {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t n, std::size_t nTo) {
    return (n + nTo - 1) / nTo * nTo;
}

// A fresh mapping of nLength bytes (a multiple of kHugePage) starting on a huge-page
// boundary, advised for huge pages; nullptr when there is no memory.
char* MapAligned(std::size_t nLength) {
    const std::size_t nWide = nLength + kHugePage;
    void* pWide =
        ::mmap(nullptr, nWide, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pWide == MAP_FAILED) {
        return nullptr;
    }
    // Give back the unaligned head and the tail beyond nLength.
    char* pWideStart = static_cast<char*>(pWide);
    const auto nMisalign = reinterpret_cast<std::uintptr_t>(pWideStart) % kHugePage;
    const std::size_t nHead = nMisalign == 0 ? 0 : kHugePage - nMisalign;
    if (nHead > 0) {
        ::munmap(pWideStart, nHead);
    }
    char* pData = pWideStart + nHead;
    const std::size_t nTail = nWide - nHead - nLength;
    if (nTail > 0) {
        ::munmap(pData + nLength, nTail);
    }
    // Only advice: without huge pages the mapping works the same, with more page faults.
    ::madvise(pData, nLength, MADV_HUGEPAGE);
    return pData;
}

}  // namespace

CPageBuffer::CPageBuffer(CPageBuffer&& other) noexcept {
    other.StopPrefault();
    m_pData = std::exchange(other.m_pData, nullptr);
    m_nCapacity = std::exchange(other.m_nCapacity, 0);
    m_bMapped = std::exchange(other.m_bMapped, false);
}

CPageBuffer& CPageBuffer::operator=(CPageBuffer&& other) noexcept {
    if (this != &other) {
        other.StopPrefault();
        Release();
        m_pData = std::exchange(other.m_pData, nullptr);
        m_nCapacity = std::exchange(other.m_nCapacity, 0);
        m_bMapped = std::exchange(other.m_bMapped, false);
    }
    return *this;
}

CPageBuffer::~CPageBuffer() {
    Release();
}

void CPageBuffer::StopPrefault() {
    m_bStopFill.store(true, std::memory_order_relaxed);
    for (std::thread& thread : m_thrFill) {
        thread.join();
    }
    m_thrFill.clear();
    m_bStopFill.store(false, std::memory_order_relaxed);
}

void CPageBuffer::Prefault(std::size_t nBytes, unsigned nThreads) {
    StopPrefault();
    if (!m_bMapped) {
        return;
    }
    const std::size_t nEnd = nBytes < m_nCapacity ? nBytes : m_nCapacity;
    char* const pData = m_pData;
    std::atomic<bool>* const pStop = &m_bStopFill;
    std::atomic<std::size_t>* const pNext = &m_nFillNext;
    pNext->store(0, std::memory_order_relaxed);
    const auto Fill = [pData, nEnd, pStop, pNext] {
#if defined(MADV_POPULATE_WRITE)
        // Write faults on pages not yet there; pages already there keep their bytes.
        while (!pStop->load(std::memory_order_relaxed)) {
            const std::size_t nFrom = pNext->fetch_add(kHugePage, std::memory_order_relaxed);
            if (nFrom >= nEnd) {
                return;
            }
            const std::size_t nStep = nEnd - nFrom < kHugePage ? nEnd - nFrom : kHugePage;
            if (::madvise(pData + nFrom, RoundUp(nStep, 4096), MADV_POPULATE_WRITE) != 0) {
                return;
            }
        }
#else
        static_cast<void>(pData);
        static_cast<void>(nEnd);
        static_cast<void>(pStop);
        static_cast<void>(pNext);
#endif
    };
    try {
        m_thrFill.reserve(nThreads);
        for (unsigned i = 0; i < nThreads; ++i) {
            m_thrFill.emplace_back(Fill);
        }
    } catch (const std::exception&) {
        // Fewer threads, or none: the pages left fault on use instead.
    }
}

void CPageBuffer::Release() {
    StopPrefault();
    if (m_pData != nullptr) {
        if (m_bMapped) {
            ::munmap(m_pData, m_nCapacity);
        } else {
            ::operator delete(m_pData);
        }
    }
    m_pData = nullptr;
    m_nCapacity = 0;
    m_bMapped = false;
}

bool CPageBuffer::Reserve(std::size_t nBytes) {
    if (nBytes <= m_nCapacity) {
        return true;
    }
    StopPrefault();
    if (nBytes < kHugePage) {
        auto* pData = static_cast<char*>(::operator new(nBytes, std::nothrow));
        if (pData == nullptr) {
            return false;
        }
        if (m_nCapacity > 0) {
            std::memcpy(pData, m_pData, m_nCapacity);
        }
        Release();
        m_pData = pData;
        m_nCapacity = nBytes;
        return true;
    }
    if (nBytes > SIZE_MAX - 2 * kHugePage) {
        return false;
    }
    const std::size_t nLength = RoundUp(nBytes, kHugePage);
    if (m_bMapped) {
        // The kernel moves the pages; nothing is copied. The new place may lose the huge-page
        // alignment of the old one, which costs speed only.
        void* pMoved = ::mremap(m_pData, m_nCapacity, nLength, MREMAP_MAYMOVE);
        if (pMoved == MAP_FAILED) {
            return false;
        }
        m_pData = static_cast<char*>(pMoved);
        m_nCapacity = nLength;
        ::madvise(m_pData, m_nCapacity, MADV_HUGEPAGE);
        return true;
    }
    char* pData = MapAligned(nLength);
    if (pData == nullptr) {
        return false;
    }
    if (m_nCapacity > 0) {
        std::memcpy(pData, m_pData, m_nCapacity);
    }
    Release();
    m_pData = pData;
    m_nCapacity = nLength;
    m_bMapped = true;
    return true;
}

}  // namespace platform
