// The importer's reporting channel: every outcome becomes one report (event type, category,
// event ID and insertion strings), handed to the reporter that the
// route of its thread names (EventReporter.h).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "importer/reports/EventCatalogue.h"

// Splits pszFormat into segments, each starting at a "%" and running to the next "%" or the
// end; text before the first "%" is dropped. A segment ending in d, x, X or p takes one int
// argument, one ending in s takes one NUL-terminated text (null reads as empty); any other
// segment yields an empty insertion string and takes no argument. Each segment yields
// exactly one insertion string, formatted with the segment itself as the format.
// Never fails towards the caller: a report that cannot be built or delivered is dropped.
// The compiler checks the arguments against the format; an empty format ("") makes a report
// without insertion strings. Type, category, event ID and format are those of the report's
// entry in the event catalogue (Events.def).
void LogEvent(std::uint16_t wType, std::uint16_t wCategory, std::uint32_t dwEventId,
              const char* pszFormat, ...) __attribute__((format(printf, 4, 5)));
void LogEventV(std::uint16_t wType, std::uint16_t wCategory, std::uint32_t dwEventId,
               const char* pszFormat, std::va_list args) __attribute__((format(printf, 4, 0)));

namespace report_format {

// What a LogEvent argument can fill: 's' a text, 'd' an int-sized integer, '?' nothing.
template <class T>
consteval char ArgumentKind() {
    if constexpr (std::is_convertible_v<T, const char*>) {
        return 's';
    } else if constexpr (std::is_integral_v<T> && sizeof(T) <= sizeof(int)) {
        return 'd';
    } else {
        return '?';
    }
}

// Never defined and not constexpr: reached while a format is checked, it stops the build.
void FormatDoesNotFitItsArguments();

}  // namespace report_format

// A report's format, checked when the call site is compiled: one segment per argument, each
// ending in s for a text or in d, x or X for an integer, in the order of the arguments.
template <class... Args>
struct ReportFormat {
    const char* pszFormat;

    template <std::size_t M>
    consteval ReportFormat(const char (&szFormat)[M])  // NOLINT(google-explicit-constructor)
        : pszFormat(szFormat) {
        constexpr char kinds[] = {report_format::ArgumentKind<Args>()..., '\0'};
        std::size_t nArgument = 0;
        for (std::size_t i = 0; i + 1 < M; ++i) {
            if (szFormat[i] != '%') {
                continue;
            }
            std::size_t nEnd = i + 1;
            while (nEnd + 1 < M && szFormat[nEnd] != '%') {
                ++nEnd;
            }
            const char cLast = szFormat[nEnd - 1];
            const char cNeeded = cLast == 's'                                     ? 's'
                                 : (cLast == 'd' || cLast == 'x' || cLast == 'X') ? 'd'
                                                                                  : '?';
            if (cNeeded == '?' || nArgument >= sizeof...(Args) || kinds[nArgument] != cNeeded) {
                report_format::FormatDoesNotFitItsArguments();
            }
            ++nArgument;
        }
        if (nArgument != sizeof...(Args)) {
            report_format::FormatDoesNotFitItsArguments();
        }
    }
};

// A report named by its catalogue constant: the call compiles only with as many arguments as
// the report has insertion strings, each fitting its place in the format.
template <std::size_t N, class... Args>
void LogEvent(std::uint16_t wType, std::uint16_t wCategory, events::EventId<N> eventId,
              ReportFormat<std::type_identity_t<Args>...> format, Args... args) {
    static_assert(sizeof...(Args) == N,
                  "the report takes another number of insertion strings (see its catalogue entry)");
    if constexpr (N == 0) {
        LogEvent(wType, wCategory, eventId.dwValue, "");  // a format without "%" gives none
    } else {
        LogEvent(wType, wCategory, eventId.dwValue, format.pszFormat, args...);
    }
}
