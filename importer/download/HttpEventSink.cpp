/*
 * Turns the outcome of an HTTP download into one event-log entry and, while bytes arrive, keeps a
 * progress line up to date on stderr. Both outputs share m_bShown, which is true while an
 * unfinished progress line is on the terminal. Progress() sets it, and Report() and the destructor
 * read it to end that line with a newline before other text follows. Without a terminal on stderr,
 * Progress() prints nothing, so the flag stays false and no stray newline is written; reports are
 * logged either way.
 */
#include "importer/download/HttpEventSink.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "importer/reports/LogEvent.h"

// The terminal check is made once, here, and holds for the life of the object. The clock for the
// transfer rate starts here too, not at the first byte.
CHttpEventSink::CHttpEventSink()
    : m_bTerminal(::isatty(STDERR_FILENO) == 1),
      m_bShown(false),
      m_start(std::chrono::steady_clock::now()) {}

// Ends a progress line that no report has followed, so that whatever is printed next starts on a
// line of its own.
CHttpEventSink::~CHttpEventSink() {
    if (m_bShown) {
        std::fputc('\n', stderr);
    }
}

void CHttpEventSink::Report(const HttpReport& report) {
    if (m_bShown) {
        std::fputc('\n', stderr);
        // Cleared so that a second report, or the destructor, does not add an empty line; the next
        // Progress() call sets it again.
        m_bShown = false;
    }
    // These pointers borrow the report's strings and are valid only while the report is unchanged,
    // which covers the calls below.
    const char* pszHost = report.strHost.c_str();
    const char* pszUrl = report.strUrl.c_str();
    const char* pszFile = report.strOutputFile.c_str();
    const int nPort = report.nPort;
    // There is no default: an outcome without a case here would log nothing. Each format must
    // match its arguments in number, order and type.
    switch (report.eOutcome) {
        case EHttpOutcome::kAuthNoChallenge:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_AUTH_NO_CHALLENGE, "%s",
                     pszUrl);
            break;
        case EHttpOutcome::kAuthRefused:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_AUTH_REFUSED, "%s", pszUrl);
            break;
        case EHttpOutcome::kAuthNoScheme:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_AUTH_NO_SCHEME, "%s%d",
                     pszHost, nPort);
            break;
        case EHttpOutcome::kAuthNotBasic:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_AUTH_NOT_BASIC, "%s%d",
                     pszHost, nPort);
            break;
        case EHttpOutcome::kRequestUnsafe:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_BAD_REQUEST_TEXT, "%s%d",
                     pszHost, nPort);
            break;
        case EHttpOutcome::kLookupFailed:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_LOOKUP_FAILED, "%s",
                     pszHost);
            break;
        case EHttpOutcome::kConnectFailed:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_CONNECT_FAILED, "%s%s",
                     pszHost, report.strAddress.c_str());
            break;
        case EHttpOutcome::kHeadBroken:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_HEAD_BROKEN, "");
            break;
        case EHttpOutcome::kHeadMalformed:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_BAD_STATUS_LINE, "%s%d",
                     pszHost, nPort);
            break;
        case EHttpOutcome::kOutputNotCreated:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_OUTPUT_CREATE_FAILED, "%s",
                     pszFile);
            break;
        case EHttpOutcome::kBodyStored:
            LogEvent(EVENTLOG_INFORMATION_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_BODY_STORED, "%s%s",
                     report.strBodySize.c_str(), pszFile);
            break;
        case EHttpOutcome::kBodyFailed:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_BODY_FAILED, "");
            break;
        case EHttpOutcome::kOutputWriteFailed:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_OUTPUT_WRITE_FAILED, "%s",
                     pszFile);
            break;
        // The braces limit strStatus to this case; without them the later case labels would jump
        // past its initialisation, which C++ rejects.
        case EHttpOutcome::kStatusNotOk: {
            const std::string strStatus = std::to_string(report.nStatus);
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_STATUS_NOT_OK, "%s%s",
                     pszUrl, strStatus.c_str());
            break;
        }
        // Logged as information, like a stored body; the other outcomes are logged as errors.
        case EHttpOutcome::kNotModified:
            LogEvent(EVENTLOG_INFORMATION_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_NOT_MODIFIED, "%s%s",
                     pszUrl, report.strValidator.c_str());
            break;
        case EHttpOutcome::kBodyNotDecoded:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_BODY_NOT_DECODED, "%s%s",
                     pszUrl, report.strReason.c_str());
            break;
        case EHttpOutcome::kBodyTooLarge:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_BODY_TOO_LARGE, "%s%s",
                     pszUrl, report.strBound.c_str());
            break;
        case EHttpOutcome::kTlsFailed:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_TLS_FAILED, "%s%d%s",
                     pszHost, nPort, report.strTlsReason.c_str());
            break;
        case EHttpOutcome::kProxyFailed:
            LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_HTTP_DOWNLOAD, HTTP_PROXY_FAILED, "%s%s%s",
                     report.strProxy.c_str(), pszUrl, report.strProxyFailure.c_str());
            break;
    }
}

void CHttpEventSink::Progress(std::uint64_t nBytes, std::uint64_t nTotal) {
    if (!m_bTerminal) {
        return;
    }
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    // Average rate since construction in units of 10^6 bytes: 50,000,000 bytes after 4 s gives
    // 12.5 MB/s. With no measurable time elapsed it is 0.0, which avoids a division by zero.
    const double dRate = dSeconds > 0.0 ? static_cast<double>(nBytes) / dSeconds / 1e6 : 0.0;
    // A total of 0 is taken as unknown, and only the bytes so far are shown.
    if (nTotal > 0) {
        // The carriage return rewrites the same line, and the trailing blanks cover up to three
        // characters left over from a longer one. The casts make the arguments match %llu whatever
        // type std::uint64_t is on the platform.
        std::fprintf(stderr, "\rDownloading: %llu of %llu bytes (%.1f MB/s)   ",
                     static_cast<unsigned long long>(nBytes),
                     static_cast<unsigned long long>(nTotal), dRate);
    } else {
        std::fprintf(stderr, "\rDownloading: %llu bytes (%.1f MB/s)   ",
                     static_cast<unsigned long long>(nBytes), dRate);
    }
    m_bShown = true;
}
