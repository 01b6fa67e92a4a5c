// A signed manifest: the manifest's exact bytes, signed with minisign by the publisher's key,
// with the trusted comment
//
//   manifest:<LatestFile> expires:<YYYY-MM-DDTHH:MM:SSZ>
//
// <LatestFile> is the request path the launcher fetched the manifest from, exactly as the
// setting holds it (e.g. "manifest:/Latest.txt"), and the time is UTC. The comment ties the
// signature to one manifest name (a signature for another manifest of the same publisher is
// refused) and to a time after which it is refused (an old manifest replayed by a stale
// mirror or by whoever answers for the server stops working once it expires).
//
// Check() is pure apart from reading the two open files: the time is the caller's (the
// environment's clock), nothing is written, nothing is recorded. What was wrong is a short
// English text for the record 0xC000180A and for --check.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/TrustedKeys.h"

class CSignedManifest {
public:
    // The comment's two words and the layout of its time.
    static constexpr const char* kManifestWord = "manifest:";
    static constexpr const char* kExpiresWord = " expires:";
    static constexpr std::size_t kTimeLength = 20;  // "2030-01-31T23:59:59Z"

    struct Verdict {
        bool bAccepted = false;
        std::string strWhy;         // what was wrong, when not accepted
        std::string strKeyId;       // the key ID that verified (or the one the signature names)
        std::int64_t nExpires = 0;  // seconds since 1970 (UTC), once the comment was read
    };

    // The trusted comment a publisher signs for strLatestFile, expiring at nExpires.
    static std::string Comment(const std::string& strLatestFile, std::int64_t nExpires);
    // Reads a signed trusted comment strictly: the two words, strLatestFile exactly, one
    // blank, a valid UTC time and nothing after it. false with *pstrWhy otherwise.
    static bool ParseComment(const std::string& strComment, const std::string& strLatestFile,
                             std::int64_t* pnExpires, std::string* pstrWhy);

    // Checks the manifest open as nManifestFd against its signature open as nSignatureFd
    // (both read from their start, neither closed) under the trusted keys, then its comment
    // for strLatestFile, then its expiry against nNow (seconds since 1970, UTC): refused
    // when nNow is at or past the expiry.
    static Verdict Check(int nManifestFd, int nSignatureFd, const CTrustedKeys& keys,
                         const std::string& strLatestFile, std::int64_t nNow);

    // "YYYY-MM-DDTHH:MM:SSZ" for a time in the years 1970 to 9999 into seconds since 1970.
    // false for anything else (other separators, a month 13, a 31 April, a second 60, ...).
    static bool ParseUtcTime(const std::string& strText, std::int64_t* pnTime);
    static std::string FormatUtcTime(std::int64_t nTime);
    // A span of seconds for people: "2 days 3 hours", "5 hours 12 minutes", "40 seconds".
    static std::string FormatSpan(std::int64_t nSeconds);
};
