// Bounds on the size of a stored response body, each set by the owner with its own words for
// it ("the snapshot reader's bound", "the free space of /var/lib/kestrin less 64 MiB"). A body
// whose announced length, or whose bytes as stored (after any content coding is removed),
// pass a bound ends the download at once: the client reports the bound passed with its size
// and removes what it stored. No bound: any size.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CBodyLimit {
public:
    struct Bound {
        std::uint64_t nBytes;  // the largest size allowed
        std::string strWhat;   // the owner's name for it
        // A content-coded body that inflates past this bound is a malformed body (a
        // compression bomb) rather than a large one: reported as such.
        bool bDecodedIsMalformed;
    };

    void Add(std::uint64_t nBytes, std::string strWhat, bool bDecodedIsMalformed = false) {
        m_bounds.push_back(Bound{nBytes, std::move(strWhat), bDecodedIsMalformed});
    }
    bool Empty() const { return m_bounds.empty(); }
    const std::vector<Bound>& Bounds() const { return m_bounds; }

    // The smallest bound that nBytes passes (is larger than), or null when it passes none.
    const Bound* PassedBy(std::uint64_t nBytes) const {
        const Bound* pPassed = nullptr;
        for (const Bound& bound : m_bounds) {
            if (nBytes > bound.nBytes && (pPassed == nullptr || bound.nBytes < pPassed->nBytes)) {
                pPassed = &bound;
            }
        }
        return pPassed;
    }

private:
    std::vector<Bound> m_bounds;
};
