// What a download adds to its requests, and the validators a 200 response gave.
//
// Conditional GET (RFC 9110 13.1): with strIfNoneMatch the requests carry If-None-Match,
// with strIfModifiedSince (and no entity tag) If-Modified-Since; a 304 answer then ends the
// download as "not modified" with nothing read or stored. With bAcceptGzip the requests carry
// "Accept-Encoding: gzip" and a gzip-coded body is inflated while it is stored. Without any
// of them the requests are sent as they always were. Both legs of a Basic exchange carry the
// same headers.
#pragma once

#include <cstddef>
#include <string>

struct HttpRequestOptions {
    std::string strIfNoneMatch;      // an entity tag as a server sent it ("" none)
    std::string strIfModifiedSince;  // an HTTP date as a server sent it ("" none)
    bool bAcceptGzip = false;
};

// The ETag and Last-Modified of the last 200 response, each "" when absent or unusable.
struct HttpValidators {
    std::string strETag;
    std::string strLastModified;
};

// Longest validator kept or sent.
constexpr std::size_t kMaxValidatorLength = 1024;

// Whether strValue may go into a request header: 1 to kMaxValidatorLength bytes, each a
// visible ASCII character, a space or a tab (no line end can be smuggled in).
inline bool IsSendableValidator(const std::string& strValue) {
    if (strValue.empty() || strValue.size() > kMaxValidatorLength) {
        return false;
    }
    for (const char ch : strValue) {
        const auto nByte = static_cast<unsigned char>(ch);
        if ((nByte < 0x20 && nByte != '\t') || nByte >= 0x7F) {
            return false;
        }
    }
    return true;
}
