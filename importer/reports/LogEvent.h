// The importer's reporting channel: every outcome becomes one report (event type, category,
// event ID and insertion strings), handed to the current CEventReporter.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "importer/reports/EventCatalogue.h"

// Splits pszFormat into segments, each starting at a "%" and running to the next "%" or the
// end; text before the first "%" is dropped. A segment ending in d, x, X or p takes one int
// argument (d, x or X after "l" a long, after "ll" a long long), one ending in s takes one
// NUL-terminated text (null reads as empty); any other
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

// Reports are made one at a time: each holds this lock while it is built and delivered, so
// a report made on another thread (the stop of a run) comes before or after another one,
// never inside it. A caller may hold it across several steps (it is recursive).
std::recursive_mutex& ReportLock();
// Whether this process has made its run's outcome: an error report (every failure ends a
// run) or the commit's report 0x00001403.
bool RunOutcomeMade();
