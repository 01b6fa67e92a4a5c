// A large block of memory taken straight from the kernel, for buffers the size of a file.
//
// Blocks of 2 MiB and more are anonymous mappings advised for transparent huge pages, where
// the kernel offers them: filling a gigabyte then costs a few hundred page faults instead of
// a quarter of a million, and growing moves the pages instead of copying the bytes. Smaller
// blocks come from the heap (so that memory checkers see their bounds). Bytes never written
// read as zero in a mapping and are unspecified on the heap.
//
// The buffer owns its block and frees it when released, moved from or destroyed. A call that
// fails leaves the buffer as it was. Not thread-safe, but for the background fill below.
//
// Fresh pages are zeroed by the kernel when first touched, which for a buffer the size of a
// file costs about as much as filling it. Prefault() has a thread of its own touch the pages
// ahead of time, so the owner's first writes find them ready. The contents are never changed
// by it (pages already in place are left alone), and every other call on the buffer (and its
// destruction or a move) first stops that thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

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
    // Starts faulting in the first nBytes (at most Capacity()) of a mapped block in the
    // background, in steps of 2 MiB taken in turn by up to nThreads threads; a heap block, or
    // a kernel without the means, is left to fault on use. Any earlier fill is stopped first.
    // Only speed depends on it.
    void Prefault(std::size_t nBytes, unsigned nThreads);
    // Stops the background fill, if any, and waits for its thread to end.
    void StopPrefault();

    char* Data() const { return m_pData; }
    std::size_t Capacity() const { return m_nCapacity; }

private:
    char* m_pData = nullptr;
    std::size_t m_nCapacity = 0;
    bool m_bMapped = false;
    std::atomic<bool> m_bStopFill{false};
    std::atomic<std::size_t> m_nFillNext{0};
    std::vector<std::thread> m_thrFill;
};

}  // namespace platform
