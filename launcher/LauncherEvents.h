// The launcher's records in the system log (identity "Vardex_Loader"), one for each way a
// start can end without a message or finds the installed front-end failing its check, made
// from the catalogue launcher/LauncherEvents.def. Event IDs follow the importer's numbering:
// type in the top two bits (error: 0xC...), then 0x1000 + 0x100 * category + number; all are
// in category 8, "Front-end update". A record's text is "<event ID> Front-end update:
// <message>", the message with its %1, %2, ... replaced by the insertion strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CLauncherEvents {
public:
    static constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 1;
    static constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 4;

#define KESTRIN_CATEGORY(constant, number, name) static constexpr std::uint16_t constant = number;
#define KESTRIN_EVENT(constant, id, type, category, format, text, insertions, message_id, \
                      what_to_do)                                                         \
    static constexpr std::uint32_t constant = id;
#include "launcher/LauncherEvents.def"
#undef KESTRIN_EVENT
#undef KESTRIN_CATEGORY

    static constexpr std::uint16_t kCategory = kCategoryFrontEndUpdate;

    struct Entry {
        std::uint32_t dwEventId;
        std::uint16_t wType;        // EVENTLOG_ERROR_TYPE or EVENTLOG_INFORMATION_TYPE
        const char* pszSymbol;      // the constant's name: "kManifestNotFetched"
        const char* pszFormat;      // conversions of the insertion strings: "%s%s%s"
        const char* pszText;        // message text with %1, %2, ... places
        const char* pszInsertions;  // what %1, %2, ... hold
        const char* pszMessageId;   // journal MESSAGE_ID, "" while none
        const char* pszWhatToDo;    // advice for the administrator
    };

    // The whole table, in the order of the records' numbers (the low 16 bits).
    static const std::vector<Entry>& Table();
    static const char* CategoryName();
    // "error" or "information": the type of the record dwEventId ("error" when unknown).
    static const char* TypeName(std::uint32_t dwEventId);
    static bool IsError(std::uint32_t dwEventId);
    // "0xC0001800 Front-end update: <message>". Unknown IDs give the strings joined.
    static std::string FormatRecord(std::uint32_t dwEventId,
                                    const std::vector<std::string>& insertionStrings);
};
