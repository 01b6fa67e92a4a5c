#include "http/ChunkedDecoder.h"

#include <cassert>
#include <cstring>
#include <limits>

namespace {

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

}  // namespace

CChunkedDecoder::CChunkedDecoder()
    : m_state(EState::SizeDigits),
      m_nChunkLeft(0),
      m_nChunkSize(0),
      m_nDigits(0),
      m_nLineLength(0),
      m_nTrailerLength(0),
      m_nDecoded(0) {}

void CChunkedDecoder::MoveTo(EState eNext) {
    [[maybe_unused]] bool bFollows = false;
    switch (m_state) {
        case EState::SizeDigits:
            bFollows = eNext == EState::SizeRest;
            break;
        case EState::SizeRest:
            bFollows = eNext == EState::SizeExtension || eNext == EState::SizeLf ||
                       eNext == EState::Data || eNext == EState::Trailer;
            break;
        case EState::SizeExtension:
        case EState::SizeLf:
            bFollows = eNext == EState::Data || eNext == EState::Trailer;
            break;
        case EState::Data:
            bFollows = eNext == EState::DataCr;
            break;
        case EState::DataCr:
            bFollows = eNext == EState::DataLf || eNext == EState::SizeDigits;
            break;
        case EState::DataLf:
            bFollows = eNext == EState::SizeDigits;
            break;
        case EState::Trailer:
            bFollows = eNext == EState::Done;
            break;
        case EState::Done:
        case EState::Bad:
            break;
    }
    bFollows = bFollows || (eNext == EState::Bad && m_state != EState::Done);
    assert(bFollows);
    // Data is entered only for a chunk with bytes left, and left when none are.
    assert((eNext == EState::Data) == (m_nChunkLeft > 0));
    m_state = eNext;
}

int CChunkedDecoder::Decode(char* pBuffer, std::size_t nSize, std::size_t* pnData) {
    *pnData = 0;
    std::size_t nPos = 0;
    std::size_t nOut = 0;
    while (nPos < nSize && m_state != EState::Done && m_state != EState::Bad) {
        if (m_state == EState::Data) {
            const std::size_t nAvailable = nSize - nPos;
            const std::size_t nTake =
                m_nChunkLeft < nAvailable ? static_cast<std::size_t>(m_nChunkLeft) : nAvailable;
            if (nOut != nPos) {
                std::memmove(pBuffer + nOut, pBuffer + nPos, nTake);
            }
            nOut += nTake;
            nPos += nTake;
            m_nChunkLeft -= nTake;
            m_nDecoded += nTake;
            if (m_nChunkLeft == 0) {
                MoveTo(EState::DataCr);
            }
            continue;
        }
        if (!Step(pBuffer[nPos])) {
            MoveTo(EState::Bad);
            break;
        }
        ++nPos;
    }
    if (m_state == EState::Bad) {
        return kBad;
    }
    *pnData = nOut;
    return m_state == EState::Done ? kDone : kMore;
}

bool CChunkedDecoder::Step(char ch) {
    switch (m_state) {
        case EState::SizeDigits:
        case EState::SizeRest:
        case EState::SizeExtension:
        case EState::SizeLf: {
            if (++m_nLineLength > kMaxSizeLine) {
                return false;
            }
            if (m_state == EState::SizeLf && ch != '\n') {
                return false;
            }
            if (m_state == EState::SizeDigits) {
                const int nDigit = HexValue(ch);
                if (nDigit >= 0) {
                    if (++m_nDigits > 16) {
                        return false;
                    }
                    m_nChunkSize = (m_nChunkSize << 4) | static_cast<unsigned>(nDigit);
                    return true;
                }
                if (m_nDigits == 0) {
                    return false;
                }
                MoveTo(EState::SizeRest);
            }
            if (m_state == EState::SizeExtension && ch != '\n') {
                return true;  // extensions are skipped
            }
            if (m_state == EState::SizeRest) {
                if (ch == ' ' || ch == '\t') {
                    return true;
                }
                if (ch == ';') {
                    MoveTo(EState::SizeExtension);
                    return true;
                }
                if (ch == '\r') {
                    MoveTo(EState::SizeLf);
                    return true;
                }
                if (ch != '\n') {
                    return false;
                }
            }
            // End of the size line.
            if (m_nChunkSize > std::numeric_limits<std::uint64_t>::max() - m_nDecoded) {
                return false;  // the body could not be counted
            }
            m_nChunkLeft = m_nChunkSize;
            MoveTo(m_nChunkSize == 0 ? EState::Trailer : EState::Data);
            m_nChunkSize = 0;
            m_nDigits = 0;
            m_nLineLength = 0;
            return true;
        }
        case EState::DataCr:
            if (ch == '\r') {
                MoveTo(EState::DataLf);
                return true;
            }
            if (ch == '\n') {
                MoveTo(EState::SizeDigits);
                return true;
            }
            return false;
        case EState::DataLf:
            if (ch != '\n') {
                return false;
            }
            MoveTo(EState::SizeDigits);
            return true;
        case EState::Trailer:
            if (++m_nTrailerLength > kMaxTrailer) {
                return false;
            }
            if (ch == '\n') {
                if (m_nLineLength == 0) {
                    MoveTo(EState::Done);
                }
                m_nLineLength = 0;
            } else if (ch != '\r') {
                ++m_nLineLength;
            }
            return true;
        case EState::Data:
        case EState::Done:
        case EState::Bad:
            break;
    }
    return false;
}
