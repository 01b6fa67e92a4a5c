// Where a download's reports go. The HTTP client knows nothing of its owner: it hands each
// report (event type, category, event ID, a printf-style format made of conversions only,
// and the arguments) to the sink the owner supplied, or drops it when there is none.
#pragma once

#include <cstdarg>
#include <cstdint>

class CHttpReportSink {
public:
    virtual ~CHttpReportSink() = default;

    // One report. The va_list holds exactly the arguments that pszFormat asks for.
    virtual void Report(std::uint16_t wType, std::uint16_t wCategory, std::uint32_t dwEventId,
                        const char* pszFormat, std::va_list args) = 0;

    // Progress of a body download: bytes stored so far, and the announced total (0 when not
    // known). Called at most a few times a second. Default: nothing.
    virtual void Progress(std::uint64_t /*nBytes*/, std::uint64_t /*nTotal*/) {}
};
