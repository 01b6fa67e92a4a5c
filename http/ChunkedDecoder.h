// Decoder of the chunked transfer coding of an HTTP/1.1 response body (RFC 9112 7.1).
//
// Feed it the body bytes as they arrive, in pieces of any size split anywhere; it removes
// the framing in place and hands back the decoded bytes. Chunk sizes are hexadecimal, at
// most 16 digits; chunk extensions are skipped; the trailer section is read and dropped.
// Line ends may be CR LF or a bare LF. Once the last chunk and the trailer are complete
// the decoder is done and ignores anything after them; bad framing makes it fail for good.
#pragma once

#include <cstddef>
#include <cstdint>

class CChunkedDecoder {
public:
    static constexpr int kMore = 0;  // the body goes on: feed more bytes
    static constexpr int kDone = 1;  // last chunk and trailer complete
    static constexpr int kBad = -1;  // bad framing; the body is unusable

    // Bounds on the framing lines: one chunk-size line (extensions included), and the whole
    // trailer section.
    static constexpr std::size_t kMaxSizeLine = 4096;
    static constexpr std::size_t kMaxTrailer = 65536;

    CChunkedDecoder();

    // Decodes nSize bytes at pBuffer. The decoded body bytes among them are moved to the
    // front of the buffer and their number goes to *pnData (possibly 0). Returns kMore,
    // kDone or kBad; once kDone or kBad, every later call returns the same with *pnData 0.
    int Decode(char* pBuffer, std::size_t nSize, std::size_t* pnData);

    // Decoded bytes handed back so far.
    std::uint64_t DecodedSize() const { return m_nDecoded; }

private:
    enum class EState {
        SizeDigits,
        SizeRest,
        SizeExtension,
        SizeLf,
        Data,
        DataCr,
        DataLf,
        Trailer,
        Done,
        Bad
    };

    // Handles one framing byte; returns false on bad framing.
    bool Step(char ch);
    // Moves to eNext, a state the framing can follow the current one with (checked in debug
    // builds): size line, data of a non-empty chunk, its line end, the next size line; after
    // the last chunk's size line the trailer, then done; from any unfinished state, bad.
    void MoveTo(EState eNext);

    EState m_state;
    std::uint64_t m_nChunkLeft;    // data bytes left in the current chunk
    std::uint64_t m_nChunkSize;    // size being read
    std::size_t m_nDigits;         // hex digits of the size read so far
    std::size_t m_nLineLength;     // bytes of the current framing line
    std::size_t m_nTrailerLength;  // bytes of the trailer section so far
    std::uint64_t m_nDecoded;
};
