#include "launcher/LauncherEvents.h"

#include <cstdio>

const std::vector<CLauncherEvents::Entry>& CLauncherEvents::Table() {
    static const std::vector<Entry> s_table = {
#define KESTRIN_CATEGORY(constant, number, name)
#define KESTRIN_EVENT(constant, id, type, category, format, text, insertions, message_id, \
                      what_to_do)                                                         \
    {id, type, #constant, format, text, insertions, message_id, what_to_do},
#include "launcher/LauncherEvents.def"
#undef KESTRIN_EVENT
#undef KESTRIN_CATEGORY
    };
    return s_table;
}

bool CLauncherEvents::IsError(std::uint32_t dwEventId) {
    for (const Entry& entry : Table()) {
        if (entry.dwEventId == dwEventId) {
            return entry.wType == EVENTLOG_ERROR_TYPE;
        }
    }
    return true;
}

const char* CLauncherEvents::TypeName(std::uint32_t dwEventId) {
    return IsError(dwEventId) ? "error" : "information";
}

const char* CLauncherEvents::CategoryName() {
#define KESTRIN_CATEGORY(constant, number, name) return name;
#define KESTRIN_EVENT(constant, id, type, category, format, text, insertions, message_id, \
                      what_to_do)
#include "launcher/LauncherEvents.def"
#undef KESTRIN_EVENT
#undef KESTRIN_CATEGORY
}

std::string CLauncherEvents::FormatRecord(std::uint32_t dwEventId,
                                          const std::vector<std::string>& insertionStrings) {
    char szId[16];
    std::snprintf(szId, sizeof(szId), "0x%08X", static_cast<unsigned>(dwEventId));
    const char* pszText = nullptr;
    for (const Entry& entry : Table()) {
        if (entry.dwEventId == dwEventId) {
            pszText = entry.pszText;
        }
    }
    std::string strMessage;
    if (pszText == nullptr) {
        for (const std::string& str : insertionStrings) {
            strMessage += (strMessage.empty() ? "" : " ") + str;
        }
    } else {
        for (const char* p = pszText; *p != '\0'; ++p) {
            if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
                const auto nIndex = static_cast<std::size_t>(p[1] - '1');
                if (nIndex < insertionStrings.size()) {
                    strMessage += insertionStrings[nIndex];
                }
                ++p;
            } else {
                strMessage += *p;
            }
        }
    }
    return std::string(szId) + " " + CategoryName() + ": " + strMessage;
}
