// A large block of memory taken straight from the kernel, for buffers the size of a file.
//
// Blocks of 2 MiB and more are anonymous mappings advised for transparent huge pages, where
// the kernel offers them: filling a gigabyte then costs a few hundred page faults instead of
// a quarter of a million, and growing moves the pages instead of copying the bytes. Smaller
// blocks come from the heap (so that memory checkers see their bounds). Bytes never written
// read as zero in a mapping and are unspecified on the heap.
//
// The buffer owns its block and frees it when released, moved from or destroyed. A call that
// fails leaves the buffer as it was. Not thread-safe.
#pragma once

#include <cstddef>

namespace platform {

class CPageBuffer {
public:
    CPageBuffer() = default;
    CPageBuffer(const CPageBuffer&) = delete;
    CPageBuffer& operator=(const CPageBuffer&) = delete;
    CPageBuffer(CPageBuffer&& other) noexcept;
    CPageBuffer& operator=(CPageBuffer&& other) noexcept;
    ~CPageBuffer();

    // Makes the block at least nBytes long, keeping its first Capacity() bytes. Returns
    // false, changing nothing, when the memory cannot be had.
    bool Reserve(std::size_t nBytes);
    // Frees the block; the buffer is empty again.
    void Release();

    char* Data() const { return m_pData; }
    std::size_t Capacity() const { return m_nCapacity; }

private:
    // Makes pData (nCapacity bytes, from the heap or mapped) the block, after copying the
    // old block's bytes into it and freeing the old block.
    void Adopt(char* pData, std::size_t nCapacity, bool bMapped);

    char* m_pData = nullptr;
    std::size_t m_nCapacity = 0;
    bool m_bMapped = false;
};

}  // namespace platform
