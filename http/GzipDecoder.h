// Decoder of the gzip content coding of an HTTP response body (RFC 9110 8.4.1.3, RFC 1952):
// one gzip member, inflated with zlib as its bytes arrive.
//
// Feed it the body bytes (after any transfer coding is removed) in pieces of any size split
// anywhere; the inflated bytes go to the writer in pieces of at most kOutputBuffer bytes.
// Once the member's trailer (CRC-32 and size) has been read and checked the decoder is done;
// any byte after it is trailing data and fails the body. Finish() says whether the stream
// ended where it should, so a body cut short is told from a whole one.
//
//   Decoding --Feed() (member complete)--> Done --Feed() with more bytes--> Bad
//   Decoding --Feed() (corrupt data, writer refuses)--> Bad
//   Decoding --Finish()--> Bad (cut short)          Done --Finish()--> Done
//
// Memory: zlib's 32 KiB window and state, and one output buffer, whatever the body's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CGzipDecoder {
public:
    static constexpr int kMore = 0;  // the member goes on: feed more bytes
    static constexpr int kDone = 1;  // the member and its trailer are complete
    static constexpr int kBad = -1;  // corrupt, trailing data, or the writer refused

    static constexpr std::size_t kOutputBuffer = std::size_t{256} * 1024;

    // Receives inflated bytes; false stops the decoding (kBad, Reason() stays empty: the
    // writer has said why itself).
    using Writer = std::function<bool(const char* pData, std::size_t nSize)>;

    CGzipDecoder();
    CGzipDecoder(const CGzipDecoder&) = delete;
    CGzipDecoder& operator=(const CGzipDecoder&) = delete;
    ~CGzipDecoder();

    // Inflates nSize bytes at pData and hands the output to write. Returns kMore, kDone or
    // kBad; once kBad, every later call returns kBad. Bytes fed after kDone make it kBad.
    int Feed(const char* pData, std::size_t nSize, const Writer& write);
    // The body has ended: kDone when the member was complete, otherwise kBad (cut short).
    int Finish();

    // Why the body is unusable, in words for a report ("" while it is not, or when the
    // writer refused).
    const std::string& Reason() const { return m_strReason; }
    // Inflated bytes handed to the writer so far.
    std::uint64_t DecodedSize() const { return m_nDecoded; }

private:
    struct Stream;
    int Fail(const std::string& strReason);
    // Moves to nState along an arrow of the diagram above (checked in debug builds): from
    // kMore to kDone or kBad, from kDone to kBad.
    void MoveTo(int nState);

    std::unique_ptr<Stream> m_pStream;
    std::unique_ptr<char[]> m_pOutput;
    int m_nState;
    std::uint64_t m_nDecoded;
    std::string m_strReason;
};
