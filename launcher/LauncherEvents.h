// The launcher's records in the system log (identity "Vardex_Loader"), one for each way a
// start can end without a message or finds the installed front-end failing its check, made
// from the catalogue launcher/LauncherEvents.def through the same catalogue form as the
// importer's reports (platform/EventCatalogue.h): event IDs follow the importer's numbering
// (type in the top two bits, then 0x1000 + 0x100 * category + number), all in category 8,
// "Front-end update". A record's text is "<event ID> Front-end update: <message>", the message
// with its %1, %2, ... replaced by the insertion strings. Each record constant is an
// events::EventId<N>, so a report with another number of strings does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "platform/EventCatalogue.h"

class CLauncherEvents {
public:
    static constexpr std::uint16_t EVENTLOG_ERROR_TYPE = events::kErrorType;
    static constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = events::kInformationType;

#define KESTRIN_CATEGORY KESTRIN_CATEGORY_AS_CONSTANT
#define KESTRIN_EVENT KESTRIN_EVENT_AS_CONSTANT
#include "launcher/LauncherEvents.def"
#undef KESTRIN_EVENT
#undef KESTRIN_CATEGORY

    static constexpr std::uint16_t kCategory = kCategoryFrontEndUpdate;

    using Entry = events::EventEntry;

    // The whole table, in event-ID order.
    static std::span<const Entry> Table();
    static std::span<const events::EventCategoryEntry> Categories();
    static const char* CategoryName();
    // The entry of an event ID, or null when the catalogue has none.
    static const Entry* Find(std::uint32_t dwEventId);
    // "0xC0001800 Front-end update: <message>". Unknown IDs give the strings joined.
    static std::string FormatRecord(std::uint32_t dwEventId,
                                    const std::vector<std::string>& insertionStrings);
    // The same for a record named by its constant, with exactly its number of strings.
    template <std::size_t N>
    static std::string FormatRecord(events::EventId<N> eventId,
                                    const std::string (&insertionStrings)[N]) {
        return FormatRecord(eventId.dwValue, std::vector<std::string>(std::begin(insertionStrings),
                                                                      std::end(insertionStrings)));
    }
};
