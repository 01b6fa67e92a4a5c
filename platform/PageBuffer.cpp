#include "platform/PageBuffer.h"

#include <sys/mman.h>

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

CPageBuffer::CPageBuffer(CPageBuffer&& other) noexcept
    : m_pData(std::exchange(other.m_pData, nullptr)),
      m_nCapacity(std::exchange(other.m_nCapacity, 0)),
      m_bMapped(std::exchange(other.m_bMapped, false)) {}

CPageBuffer& CPageBuffer::operator=(CPageBuffer&& other) noexcept {
    if (this != &other) {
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
    Adopt(pData, nLength, true);
    return true;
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
