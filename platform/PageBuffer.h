// A large block of memory taken straight from the kernel, for buffers the size of a file.
//
// Blocks of 2 MiB and more are anonymous mappings, and growing moves their pages instead of
// copying the bytes. By default they are advised for transparent huge pages, where the
// kernel offers them: filling a gigabyte then costs a few hundred page faults instead of a
// quarter of a million. That pays only while the kernel has huge pages at hand: where it has
// to get each one back first (a virtual machine whose host took back memory that stood
// idle), a huge page costs ten times more per byte than small ones, so a caller that finds
// them slow (Populate() tells) switches to small pages (UsePages). Smaller blocks come from
// the heap (so that memory checkers see their bounds). Bytes never written read as zero in a
// mapping and are unspecified on the heap.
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

    enum class EPages { kHuge, kSmall };
    // The pages mapped blocks ask for from now on: the part of the block held now from byte
    // nFrom (rounded up to a page) on, and every later block and growth. kSmall advises
    // against huge pages. Only advice: contents and capacity stay as they are.
    void UsePages(EPages ePages, std::size_t nFrom = 0);
    EPages Pages() const { return m_ePages; }
    // Faults in the pages of [nOffset, nOffset + nLength) of a mapped block for writing, in
    // one call instead of one fault per page, keeping their bytes. false when nothing was
    // done: a heap block, a range outside the block, or a kernel without the call (writes
    // then fault the pages in one by one, as always).
    bool Populate(std::size_t nOffset, std::size_t nLength);

    // Gives the pages of [nOffset, nOffset + nLength) of a mapped block back to the kernel
    // (whole pages only); they read as zero afterwards. Threads may discard distinct ranges
    // at once. false when nothing was done: a heap block, or a range outside the block.
    bool Discard(std::size_t nOffset, std::size_t nLength) const;

    char* Data() const { return m_pData; }
    std::size_t Capacity() const { return m_nCapacity; }

private:
    // Makes pData (nCapacity bytes, from the heap or mapped) the block, after copying the
    // old block's bytes into it and freeing the old block.
    void Adopt(char* pData, std::size_t nCapacity, bool bMapped);

    char* m_pData = nullptr;
    std::size_t m_nCapacity = 0;
    bool m_bMapped = false;
    EPages m_ePages = EPages::kHuge;
};

}  // namespace platform
