#include "platform/PageBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace platform {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t n, std::size_t nTo) {
    return (n + nTo - 1) / nTo * nTo;
}

constexpr std::size_t kPage = 4096;

void Advise(char* pData, std::size_t nLength, CPageBuffer::EPages ePages) {
    // Only advice: without huge pages the mapping works the same, with more page faults.
    static_cast<void>(::madvise(
        pData, nLength, ePages == CPageBuffer::EPages::kHuge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE));
}

// A fresh mapping of nLength bytes (a multiple of kHugePage) starting on a huge-page
// boundary, advised for ePages; nullptr when there is no memory.
char* MapAligned(std::size_t nLength, CPageBuffer::EPages ePages) {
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
    Advise(pData, nLength, ePages);
    return pData;
}

}  // namespace

CPageBuffer::CPageBuffer(CPageBuffer&& other) noexcept
    : m_pData(std::exchange(other.m_pData, nullptr)),
      m_nCapacity(std::exchange(other.m_nCapacity, 0)),
      m_bMapped(std::exchange(other.m_bMapped, false)),
      m_ePages(other.m_ePages) {}

CPageBuffer& CPageBuffer::operator=(CPageBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        m_pData = std::exchange(other.m_pData, nullptr);
        m_nCapacity = std::exchange(other.m_nCapacity, 0);
        m_bMapped = std::exchange(other.m_bMapped, false);
        m_ePages = other.m_ePages;
    }
    return *this;
}

CPageBuffer::~CPageBuffer() {
    Release();
}

void CPageBuffer::Release() {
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
    if (nBytes < kHugePage) {
        auto* pData = static_cast<char*>(::operator new(nBytes, std::nothrow));
        if (pData == nullptr) {
            return false;
        }
        Adopt(pData, nBytes, false);
        return true;
    }
    if (nBytes > SIZE_MAX - 2 * kHugePage) {
        return false;
    }
    const std::size_t nLength = RoundUp(nBytes, kHugePage);
    if (m_bMapped) {
        // The kernel moves the pages; nothing is copied. The new place may lose the huge-page
        // alignment of the old one, which costs speed only.
        // A block advised in parts is several mappings for the kernel, which it does not
        // move as one: such a block is copied into a fresh mapping below instead.
        void* pMoved = ::mremap(m_pData, m_nCapacity, nLength, MREMAP_MAYMOVE);
        if (pMoved != MAP_FAILED) {
            m_pData = static_cast<char*>(pMoved);
            m_nCapacity = nLength;
            Advise(m_pData, m_nCapacity, m_ePages);
            return true;
        }
    }
    char* pData = MapAligned(nLength, m_ePages);
    if (pData == nullptr) {
        return false;
    }
    Adopt(pData, nLength, true);
    return true;
}

void CPageBuffer::UsePages(EPages ePages, std::size_t nFrom) {
    m_ePages = ePages;
    const std::size_t nStart = RoundUp(nFrom, kPage);
    if (m_bMapped && nStart < m_nCapacity) {
        Advise(m_pData + nStart, m_nCapacity - nStart, ePages);
    }
}

bool CPageBuffer::Populate(std::size_t nOffset, std::size_t nLength) {
    if (!m_bMapped || nOffset >= m_nCapacity) {
        return false;
    }
#if defined(MADV_POPULATE_WRITE)
    const std::size_t nStart = nOffset / kPage * kPage;
    const std::size_t nEnd = std::min(RoundUp(nOffset + nLength, kPage), m_nCapacity);
    return ::madvise(m_pData + nStart, nEnd - nStart, MADV_POPULATE_WRITE) == 0;
#else
    static_cast<void>(nLength);
    return false;
#endif
}

bool CPageBuffer::Discard(std::size_t nOffset, std::size_t nLength) const {
    if (!m_bMapped || nOffset >= m_nCapacity) {
        return false;
    }
    const std::size_t nStart = RoundUp(nOffset, kPage);
    const std::size_t nEnd = std::min(nOffset + nLength, m_nCapacity) / kPage * kPage;
    return nStart < nEnd && ::madvise(m_pData + nStart, nEnd - nStart, MADV_DONTNEED) == 0;
}

void CPageBuffer::Adopt(char* pData, std::size_t nCapacity, bool bMapped) {
    if (m_nCapacity > 0) {
        std::memcpy(pData, m_pData, m_nCapacity);
    }
    Release();
    m_pData = pData;
    m_nCapacity = nCapacity;
    m_bMapped = bMapped;
}

}  // namespace platform
