/*
 * Ties a signed manifest to one request path and one expiry, and converts between UTC text and
 * seconds since 1970 with its own calendar arithmetic. Check() has the trusted keys verify the
 * signature, passes the signed comment to ParseComment(), which leaves the time to ParseUtcTime(),
 * and compares the result with the caller's clock. Comment() builds the same text that
 * ParseComment() takes apart, from the same two words. No state is kept between calls, and a
 * refusal leaves its reason in the verdict.
 */
#include "launcher/SignedManifest.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

bool IsLeapYear(std::int64_t nYear) {
    // Century years are leap only when 400 divides them: 2000 is, 2100 is not.
    return (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
}

int DaysInMonth(std::int64_t nYear, int nMonth) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // nMonth indexes the table without a test, so it has to be 1 to 12 already; ParseUtcTime()
    // checks it first.
    return nMonth == 2 && IsLeapYear(nYear) ? 29 : kDays[nMonth - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar; nYear >= 1970).
std::int64_t DaysSinceEpoch(std::int64_t nYear, int nMonth, int nDay) {
    std::int64_t nDays = 0;
    for (std::int64_t y = 1970; y < nYear; ++y) {
        nDays += IsLeapYear(y) ? 366 : 365;
    }
    for (int m = 1; m < nMonth; ++m) {
        nDays += DaysInMonth(nYear, m);
    }
    // The first of a month is zero days into it, hence the - 1: 1970-02-01 gives 31 + 1 - 1 = 31,
    // and 1970-01-01 gives 0.
    return nDays + nDay - 1;
}

// The decimal number of exactly nDigits digits at strText[nPos], or -1.
int Digits(const std::string& strText, std::size_t nPos, std::size_t nDigits) {
    // Nothing here checks the length of strText: ParseUtcTime() has fixed it before the first
    // call. A real value is never negative, so -1 cannot be mistaken for one.
    int nValue = 0;
    for (std::size_t i = nPos; i < nPos + nDigits; ++i) {
        if (strText[i] < '0' || strText[i] > '9') {
            return -1;
        }
        nValue = nValue * 10 + (strText[i] - '0');
    }
    return nValue;
}

std::string Plural(std::int64_t nCount, const char* pszUnit) {
    return std::to_string(nCount) + " " + pszUnit + (nCount == 1 ? "" : "s");
}

}  // namespace

bool CSignedManifest::ParseUtcTime(const std::string& strText, std::int64_t* pnTime) {
    // The exact length comes first: it keeps the fixed positions below inside the text and refuses
    // anything after the Z.
    if (strText.size() != kTimeLength) {
        return false;
    }
    // Separators at fixed places: YYYY-MM-DDTHH:MM:SSZ
    for (const auto& [nPos, c] : {std::pair<std::size_t, char>{4, '-'},
                                  {7, '-'},
                                  {10, 'T'},
                                  {13, ':'},
                                  {16, ':'},
                                  {19, 'Z'}}) {
        if (strText[nPos] != c) {
            return false;
        }
    }
    const int nYear = Digits(strText, 0, 4);
    const int nMonth = Digits(strText, 5, 2);
    const int nDay = Digits(strText, 8, 2);
    const int nHour = Digits(strText, 11, 2);
    const int nMinute = Digits(strText, 14, 2);
    const int nSecond = Digits(strText, 17, 2);
    // The lower bounds also catch the -1 of Digits(). The month must be tested before
    // DaysInMonth() uses it as an index, which the left-to-right || guarantees. 2030-02-29 fails,
    // as that February has 28 days. *pnTime is written only after all tests pass.
    if (nYear < 1970 || nMonth < 1 || nMonth > 12 || nDay < 1 ||
        nDay > DaysInMonth(nYear, nMonth) || nHour < 0 || nHour > 23 || nMinute < 0 ||
        nMinute > 59 || nSecond < 0 || nSecond > 59) {
        return false;
    }
    *pnTime = DaysSinceEpoch(nYear, nMonth, nDay) * kSecondsPerDay + nHour * 3600LL +
              nMinute * 60LL + nSecond;
    return true;
}

std::string CSignedManifest::FormatUtcTime(std::int64_t nTime) {
    // 1970-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
    constexpr std::int64_t kLast = 253402300799;
    // Clamping keeps the year at four digits, so the text can be read back by ParseUtcTime(), and
    // bounds the year loop below.
    nTime = nTime < 0 ? 0 : (nTime > kLast ? kLast : nTime);
    std::int64_t nDays = nTime / kSecondsPerDay;
    const std::int64_t nRest = nTime % kSecondsPerDay;
    std::int64_t nYear = 1970;
    // Whole years are taken off first, then whole months, leaving a zero-based day. Day 59 stays
    // in 1970, loses 31 for January and 28 for February, and ends as month 3, day 0, printed as
    // 1970-03-01.
    while (nDays >= (IsLeapYear(nYear) ? 366 : 365)) {
        nDays -= IsLeapYear(nYear) ? 366 : 365;
        ++nYear;
    }
    int nMonth = 1;
    while (nDays >= DaysInMonth(nYear, nMonth)) {
        nDays -= DaysInMonth(nYear, nMonth);
        ++nMonth;
    }
    char szText[96];
    std::snprintf(szText, sizeof(szText), "%04lld-%02d-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(nYear), nMonth, static_cast<long long>(nDays) + 1,
                  static_cast<long long>(nRest / 3600), static_cast<long long>(nRest / 60 % 60),
                  static_cast<long long>(nRest % 60));
    return szText;
}

std::string CSignedManifest::FormatSpan(std::int64_t nSeconds) {
    if (nSeconds < 0) {
        nSeconds = -nSeconds;
    }
    // At most two neighbouring units are told and the rest is cut off, not rounded: 90061 seconds
    // give "1 day 1 hour". A second unit of zero is left out.
    const std::int64_t nDays = nSeconds / kSecondsPerDay;
    const std::int64_t nHours = nSeconds / 3600 % 24;
    const std::int64_t nMinutes = nSeconds / 60 % 60;
    if (nDays > 0) {
        return Plural(nDays, "day") + (nHours > 0 ? " " + Plural(nHours, "hour") : "");
    }
    if (nHours > 0) {
        return Plural(nHours, "hour") + (nMinutes > 0 ? " " + Plural(nMinutes, "minute") : "");
    }
    if (nMinutes > 0) {
        return Plural(nMinutes, "minute");
    }
    return Plural(nSeconds, "second");
}

std::string CSignedManifest::Comment(const std::string& strLatestFile, std::int64_t nExpires) {
    return kManifestWord + strLatestFile + kExpiresWord + FormatUtcTime(nExpires);
}

bool CSignedManifest::ParseComment(const std::string& strComment, const std::string& strLatestFile,
                                   std::int64_t* pnExpires, std::string* pstrWhy) {
    const std::string strHead = kManifestWord + strLatestFile + kExpiresWord;
    // The first word is tested alone so that a comment of another form gets a different reason
    // from one naming another manifest, which fails only at the next test.
    if (strComment.compare(0, std::strlen(kManifestWord), kManifestWord) != 0) {
        *pstrWhy = "its signature's trusted comment \"" + strComment +
                   "\" is not of the form manifest:FILE expires:TIME";
        return false;
    }
    if (strComment.compare(0, strHead.size(), strHead) != 0) {
        *pstrWhy = "its signature is for another manifest (trusted comment \"" + strComment +
                   "\", expected manifest:" + strLatestFile + " expires:...)";
        return false;
    }
    // All that follows the head has to be the time, so trailing text fails on its length. On
    // failure *pnExpires stays as it was.
    if (!ParseUtcTime(strComment.substr(strHead.size()), pnExpires)) {
        *pstrWhy = "its signature's expiry \"" + strComment.substr(strHead.size()) +
                   "\" is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ";
        return false;
    }
    return true;
}

CSignedManifest::Verdict CSignedManifest::Check(int nManifestFd, int nSignatureFd,
                                                const CTrustedKeys& keys,
                                                const std::string& strLatestFile,
                                                std::int64_t nNow) {
    Verdict verdict;
    // Any comment is taken here: the signed one is then read for its two parts.
    const CTrustedKeys::Outcome outcome = keys.Verify(nManifestFd, nSignatureFd, std::string());
    verdict.strKeyId = outcome.strKeyId;
    // kWrongComment passes because both signatures have verified by then and only the comment
    // differs from the one asked for. ParseComment() does the comparison that counts.
    if (outcome.result != CMinisignVerifier::kOk &&
        outcome.result != CMinisignVerifier::kWrongComment) {
        verdict.strWhy =
            "its signature " + strLatestFile + ".minisig is refused: " + keys.RefusalText(outcome);
        return verdict;
    }
    if (!ParseComment(outcome.strComment, strLatestFile, &verdict.nExpires, &verdict.strWhy)) {
        return verdict;
    }
    // The expiry second itself is already too late. With an expiry of 1000 and nNow 1040 the text
    // says "40 seconds".
    if (nNow >= verdict.nExpires) {
        verdict.strWhy = "its signature expired at " + FormatUtcTime(verdict.nExpires) + ", " +
                         FormatSpan(nNow - verdict.nExpires) + " before this machine's time " +
                         FormatUtcTime(nNow);
        return verdict;
    }
    verdict.bAccepted = true;
    return verdict;
}
