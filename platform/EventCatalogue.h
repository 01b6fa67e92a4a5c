// What every program's catalogue of reports is made of: one entry per report (event ID, type,
// category, format, message text, what the insertion strings hold, the journal's MESSAGE_ID,
// advice), the checks the compiler makes on a whole catalogue, the typed constant a call site
// names a report by, and the one formatter that fills a message's places.
//
// A program keeps its catalogue in a .def file of KESTRIN_CATEGORY and KESTRIN_EVENT lines
// and expands it through the KESTRIN_*_AS_* macros below:
//
//   #define KESTRIN_CATEGORY KESTRIN_CATEGORY_AS_CONSTANT
//   #define KESTRIN_EVENT KESTRIN_EVENT_AS_CONSTANT
//   #include "program/Events.def"        // constants: a category number, an EventId<N>
//   #undef ...
//   inline constexpr events::EventEntry kCatalogue[] = {
//   #define KESTRIN_CATEGORY KESTRIN_CATEGORY_AS_NOTHING
//   #define KESTRIN_EVENT KESTRIN_EVENT_AS_ENTRY
//   #include "program/Events.def"
//   ...};
//   static_assert(events::CatalogueIsWellFormed(kCatalogue, kCategories), "...");
//
// Numbering: severity in the top bits (0xC000.... for errors, 0x0000.... for information),
// then 0x1000 + 0x100 * category + a serial number within the category, ascending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace events {

inline constexpr std::uint16_t kErrorType = 1;
inline constexpr std::uint16_t kInformationType = 4;

struct EventCategoryEntry {
    std::uint16_t wCategory;
    const char* pszSymbol;  // the constant's name: "CATEGORY_SNAPSHOT_FILE"
    const char* pszName;    // "Snapshot file", "HTTP download", ...
};

struct EventEntry {
    std::uint32_t dwEventId;
    std::uint16_t wType;
    std::uint16_t wCategory;
    const char* pszSymbol;      // the constant's name: "CSV_OPEN_FAILED"
    const char* pszFormat;      // the conversions of the insertion strings: "%s%d"
    const char* pszText;        // message text with %1, %2, ... places
    const char* pszInsertions;  // what %1, %2, ... hold, or "none"
    const char* pszMessageId;   // journal MESSAGE_ID (32 hex digits), "" when none yet
    const char* pszWhatToDo;    // advice for the administrator, "" when none
};

// A report as a call site names it: its event ID, and in its type the number of insertion
// strings its format gives, so a call with another number does not compile. Deliberately not
// convertible to a bare number: code that passes a report on takes dwValue.
template <std::size_t N>
struct EventId {
    std::uint32_t dwValue;
    static constexpr std::size_t kInsertionStrings = N;

    // Whether a reported ID is this one (also written with the ID on the left).
    constexpr bool operator==(std::uint32_t dwEventId) const { return dwEventId == dwValue; }
};

// The number of insertion strings a format gives: one per "%".
constexpr int FormatSegments(const char* pszFormat) {
    int nSegments = 0;
    for (const char* p = pszFormat; *p != '\0'; ++p) {
        nSegments += *p == '%' ? 1 : 0;
    }
    return nSegments;
}

// The highest place (%1 to %9) a message text holds; 0 when it holds none.
constexpr int HighestPlace(const char* pszText) {
    int nHighest = 0;
    for (const char* p = pszText; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '9' && p[1] - '0' > nHighest) {
            nHighest = p[1] - '0';
        }
    }
    return nHighest;
}

// Whether every place %1 .. %nPlaces stands in the text at least once.
constexpr bool HoldsEveryPlace(const char* pszText, int nPlaces) {
    for (int nPlace = 1; nPlace <= nPlaces; ++nPlace) {
        bool bFound = false;
        for (const char* p = pszText; *p != '\0' && !bFound; ++p) {
            bFound = p[0] == '%' && p[1] == '0' + nPlace;
        }
        if (!bFound) {
            return false;
        }
    }
    return true;
}

// The checks made when a catalogue is compiled: IDs in ascending order, each in the numbering
// of its type and category, each category known, each text with exactly the places its
// format's insertion strings fill, and each entry saying what its insertion strings hold.
constexpr bool CatalogueIsWellFormed(std::span<const EventEntry> catalogue,
                                     std::span<const EventCategoryEntry> categories) {
    std::uint32_t dwPrevious = 0;
    bool bFirst = true;
    for (const EventEntry& entry : catalogue) {
        const std::uint32_t dwCode = entry.dwEventId & 0xFFFFU;
        const bool bError = (entry.dwEventId >> 16U) == 0xC000U;
        const bool bInformation = (entry.dwEventId >> 16U) == 0x0000U;
        if ((entry.wType == kErrorType && !bError) ||
            (entry.wType == kInformationType && !bInformation) ||
            (entry.wType != kErrorType && entry.wType != kInformationType)) {
            return false;
        }
        if (dwCode / 0x100U != 0x10U + entry.wCategory) {
            return false;
        }
        bool bKnownCategory = false;
        for (const EventCategoryEntry& category : categories) {
            bKnownCategory = bKnownCategory || category.wCategory == entry.wCategory;
        }
        if (!bKnownCategory || (!bFirst && dwCode <= (dwPrevious & 0xFFFFU))) {
            return false;
        }
        const int nStrings = FormatSegments(entry.pszFormat);
        if (nStrings != HighestPlace(entry.pszText) || !HoldsEveryPlace(entry.pszText, nStrings) ||
            entry.pszInsertions[0] == '\0') {
            return false;
        }
        dwPrevious = entry.dwEventId;
        bFirst = false;
    }
    return true;
}

// The entry of an event ID in a catalogue, or null when it has none.
constexpr const EventEntry* FindEntry(std::span<const EventEntry> catalogue,
                                      std::uint32_t dwEventId) {
    for (const EventEntry& entry : catalogue) {
        if (entry.dwEventId == dwEventId) {
            return &entry;
        }
    }
    return nullptr;
}

// pszText with each place %1 .. %9 replaced by its insertion string; a place without one
// stays empty. A null text gives the insertion strings joined by blanks (an ID the catalogue
// does not know still shows what was reported).
std::string FillPlaces(const char* pszText, const std::vector<std::string>& insertionStrings);

// "0xC0001500": an event ID as records and documents write it.
std::string EventIdText(std::uint32_t dwEventId);

}  // namespace events

// Expansions of a catalogue's .def lines (see the top of this header). A constant's name is a
// declarator and cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KESTRIN_CATEGORY_AS_CONSTANT(constant, number, name) \
    static constexpr std::uint16_t constant = number;
#define KESTRIN_CATEGORY_AS_ENTRY(constant, number, name) {number, #constant, name},
#define KESTRIN_CATEGORY_AS_NOTHING(constant, number, name)
#define KESTRIN_EVENT_AS_CONSTANT(constant, id, type, category, format, text, insertions, \
                                  message_id, what_to_do)                                 \
    static constexpr ::events::EventId<::events::FormatSegments((format))> constant{(id)};
#define KESTRIN_EVENT_AS_ENTRY(constant, id, type, category, format, text, insertions, message_id, \
                               what_to_do)                                                         \
    {id, type, category, #constant, format, text, insertions, message_id, what_to_do},
#define KESTRIN_EVENT_AS_NOTHING(constant, id, type, category, format, text, insertions, \
                                 message_id, what_to_do)
// NOLINTEND(bugprone-macro-parentheses)
