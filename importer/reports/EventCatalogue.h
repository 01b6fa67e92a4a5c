// The importer's reports as named constants and as one table, both made from Events.def: a
// call site names its report (CSV_OPEN_FAILED, CATEGORY_SNAPSHOT_FILE), and everything that
// describes reports (the system-log texts, the documents) reads kEventCatalogue. Each report
// constant is an events::EventId<N>, N the number of insertion strings of its format, so
// LogEvent (LogEvent.h) refuses at compile time a call with another number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/EventCatalogue.h"

inline constexpr std::uint16_t EVENTLOG_ERROR_TYPE = events::kErrorType;
inline constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = events::kInformationType;

using events::EventCategoryEntry;
using events::EventEntry;
using events::FormatSegments;
using events::HighestPlace;

#define KESTRIN_CATEGORY KESTRIN_CATEGORY_AS_CONSTANT
#define KESTRIN_EVENT KESTRIN_EVENT_AS_CONSTANT
#include "importer/reports/Events.def"
#undef KESTRIN_EVENT
#undef KESTRIN_CATEGORY

inline constexpr EventCategoryEntry kEventCategories[] = {
#define KESTRIN_CATEGORY KESTRIN_CATEGORY_AS_ENTRY
#define KESTRIN_EVENT KESTRIN_EVENT_AS_NOTHING
#include "importer/reports/Events.def"
#undef KESTRIN_EVENT
#undef KESTRIN_CATEGORY
};

inline constexpr EventEntry kEventCatalogue[] = {
#define KESTRIN_CATEGORY KESTRIN_CATEGORY_AS_NOTHING
#define KESTRIN_EVENT KESTRIN_EVENT_AS_ENTRY
#include "importer/reports/Events.def"
#undef KESTRIN_EVENT
#undef KESTRIN_CATEGORY
};

// The entry of an event ID, or null when the catalogue has none.
constexpr const EventEntry* FindEvent(std::uint32_t dwEventId) {
    return events::FindEntry(kEventCatalogue, dwEventId);
}
template <std::size_t N>
constexpr const EventEntry* FindEvent(events::EventId<N> eventId) {
    return FindEvent(eventId.dwValue);
}

static_assert(events::CatalogueIsWellFormed(kEventCatalogue, kEventCategories),
              "Events.def: an entry out of order, outside its type's and category's numbers, "
              "or with a text whose places differ from its format's insertion strings");
