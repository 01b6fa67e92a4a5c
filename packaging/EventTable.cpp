// kestrin_event_table: prints the reports of both programs (event ID, type, category, message
// text, the meaning of each insertion string, the journal's MESSAGE_ID and what to do), for the
// installed events.txt, the journal catalogue and the README.
//
//   kestrin_event_table --text FILE       writes the plain-text table to FILE
//   kestrin_event_table --catalog FILE    writes the journal catalogue (journalctl -x) to FILE
//   kestrin_event_table --markdown        prints the Markdown table rows of the importer's
//                                         reports to standard output
//   kestrin_event_table --launcher-markdown   the same for the launcher's records
//   kestrin_event_table --check           lists entries without a journal MESSAGE_ID or what
//                                         to do, or with a malformed or repeated MESSAGE_ID;
//                                         status 1 if any
//
// Everything comes from the two event catalogues (importer/reports/Events.def and
// launcher/LauncherEvents.def), each output made by one loop over both, so the documents
// cannot drift from what the programs write to the system log.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <span>
#include <string>

#include "importer/reports/EventMessages.h"
#include "launcher/LauncherEvents.h"

namespace {

using events::EventIdText;

// One program's catalogue and the words its documents use for it.
struct Catalogue {
    const char* pszProgram;  // the system-log identity: "Kestrin_SS"
    const char* pszNoun;     // what it calls an entry: "report", "record"
    const char* pszManPage;  // "man:Kestrin_SS(8)"
    const char* pszTextIntro;
    bool bJournalDetailsInText;  // events.txt lists the MESSAGE_ID and what to do
    std::span<const events::EventEntry> entries;
    std::span<const events::EventCategoryEntry> categories;
};

const Catalogue kCatalogues[] = {
    {"Kestrin_SS", "report", "man:Kestrin_SS(8)",
     "Reports of Kestrin_SS\n"
     "=====================\n\n"
     "Each report is one system-log record under the identity Kestrin_SS, with the\n"
     "text \"<event ID> <category>: <message>\". Read them with\n"
     "  journalctl -t Kestrin_SS\n"
     "or in /var/log/syslog. %1, %2, ... below stand for the insertion strings.\n",
     true, CEventMessages::Table(), kEventCategories},
    {"Vardex_Loader", "record", "man:Vardex_Loader(1)",
     "\n\nRecords of Vardex_Loader\n"
     "========================\n\n"
     "Each record is one system-log record under the identity Vardex_Loader, with the\n"
     "same text form, written when a start ends without a message (or finds the\n"
     "installed front-end failing its check). Read them with\n"
     "  journalctl -t Vardex_Loader\n",
     false, CLauncherEvents::Table(), CLauncherEvents::Categories()},
};

std::string CategoryName(const Catalogue& catalogue, std::uint16_t wCategory) {
    for (const events::EventCategoryEntry& category : catalogue.categories) {
        if (category.wCategory == wCategory) {
            return category.pszName;
        }
    }
    return "Category " + std::to_string(wCategory);
}

const char* TypeText(std::uint16_t wType) {
    return wType == EVENTLOG_ERROR_TYPE ? "error" : "information";
}

// strText broken into lines of at most nWidth characters at blanks, each after strIndent.
std::string Wrapped(const std::string& strText, std::size_t nWidth, const std::string& strIndent) {
    std::string strOut;
    std::string strLine;
    std::size_t nPos = 0;
    while (nPos < strText.size()) {
        std::size_t nEnd = strText.find(' ', nPos);
        if (nEnd == std::string::npos) {
            nEnd = strText.size();
        }
        const std::string strWord = strText.substr(nPos, nEnd - nPos);
        if (!strLine.empty() && strIndent.size() + strLine.size() + 1 + strWord.size() > nWidth) {
            strOut += strIndent + strLine + "\n";
            strLine.clear();
        }
        strLine += (strLine.empty() ? "" : " ") + strWord;
        nPos = nEnd + 1;
    }
    if (!strLine.empty()) {
        strOut += strIndent + strLine + "\n";
    }
    return strOut;
}

// The message text with each %N replaced by the journal field that holds it.
std::string WithJournalFields(const char* pszText) {
    std::string strOut;
    for (const char* p = pszText; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
            strOut += "@KESTRIN_STRING" + std::string(1, p[1]) + "@";
            ++p;
        } else {
            strOut += *p;
        }
    }
    return strOut;
}

// A table cell: "|" would end the cell early.
std::string Cell(const std::string& strText) {
    std::string strOut;
    for (const char ch : strText) {
        if (ch == '|') {
            strOut += "\\|";
        } else {
            strOut += ch;
        }
    }
    return strOut;
}

int WriteText(const char* pszFile) {
    std::ofstream out(pszFile, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "kestrin_event_table: cannot write %s\n", pszFile);
        return 1;
    }
    for (const Catalogue& catalogue : kCatalogues) {
        out << catalogue.pszTextIntro;
        for (const events::EventEntry& entry : catalogue.entries) {
            out << "\n"
                << EventIdText(entry.dwEventId) << "  " << TypeText(entry.wType) << ", "
                << CategoryName(catalogue, entry.wCategory) << " (category " << entry.wCategory
                << "), " << entry.pszSymbol << "\n"
                << "  " << entry.pszText << "\n"
                << "  Insertion strings: " << entry.pszInsertions << "\n";
            if (catalogue.bJournalDetailsInText) {
                out << "  MESSAGE_ID: " << entry.pszMessageId << "\n"
                    << Wrapped(std::string("What to do: ") + entry.pszWhatToDo, 92, "  ");
            }
        }
    }
    out.flush();
    if (!out) {
        std::fprintf(stderr, "kestrin_event_table: cannot write %s\n", pszFile);
        return 1;
    }
    return 0;
}

// The journal catalogue: one entry per report, found by its MESSAGE_ID; journalctl -x shows
// it beside each record, with the record's own fields put in place of @NAME@.
int WriteCatalog(const char* pszFile) {
    std::ofstream out(pszFile, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "kestrin_event_table: cannot write %s\n", pszFile);
        return 1;
    }
    out << "# Reports of Kestrin_SS, the Kestrin snapshot importer. Generated from its event\n"
           "# catalogue; installed as /usr/lib/systemd/catalog/kestrin.catalog.\n";
    for (const Catalogue& catalogue : kCatalogues) {
        for (const events::EventEntry& entry : catalogue.entries) {
            const std::string strCategory = CategoryName(catalogue, entry.wCategory);
            out << "\n-- " << entry.pszMessageId << "\n"
                << "Subject: " << EventIdText(entry.dwEventId) << " " << strCategory << ": "
                << WithJournalFields(entry.pszText) << "\n"
                << "Defined-By: Kestrin\n"
                << "Support: " << catalogue.pszManPage << "\n"
                << "Documentation: file:/usr/share/doc/kestrin/events.txt\n\n"
                << Wrapped(std::string(catalogue.pszProgram) + " made the " + catalogue.pszNoun +
                               " " + EventIdText(entry.dwEventId) + " (" + TypeText(entry.wType) +
                               ", category " + std::to_string(entry.wCategory) + " " + strCategory +
                               "). Insertion strings: " + entry.pszInsertions + ".",
                           78, "")
                << "\n"
                << Wrapped(std::string("What to do: ") + entry.pszWhatToDo, 78, "");
        }
    }
    out.flush();
    if (!out) {
        std::fprintf(stderr, "kestrin_event_table: cannot write %s\n", pszFile);
        return 1;
    }
    return 0;
}

int PrintMarkdown(const Catalogue& catalogue) {
    std::printf("| Event ID | Type | Category | Message | Insertion strings | MESSAGE_ID |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const events::EventEntry& entry : catalogue.entries) {
        std::printf("| `%s` | %s | %u %s | %s | %s | `%s` |\n",
                    EventIdText(entry.dwEventId).c_str(), TypeText(entry.wType),
                    static_cast<unsigned>(entry.wCategory),
                    CategoryName(catalogue, entry.wCategory).c_str(), Cell(entry.pszText).c_str(),
                    Cell(entry.pszInsertions).c_str(), entry.pszMessageId);
    }
    return 0;
}

// A journal MESSAGE_ID is 128 bits written as 32 lowercase hexadecimal digits.
bool IsMessageId(const std::string& strId) {
    return strId.size() == 32 && strId.find_first_not_of("0123456789abcdef") == std::string::npos;
}

int Check() {
    int nStatus = 0;
    std::set<std::string> messageIds;
    for (const Catalogue& catalogue : kCatalogues) {
        for (const events::EventEntry& entry : catalogue.entries) {
            const std::string strWho =
                EventIdText(entry.dwEventId) + " (" + catalogue.pszProgram + ")";
            const std::string strId = entry.pszMessageId;
            if (entry.pszWhatToDo[0] == '\0') {
                std::printf("%s: no advice on what to do\n", strWho.c_str());
                nStatus = 1;
            }
            if (!IsMessageId(strId)) {
                std::printf("%s: the MESSAGE_ID %s is not 32 lowercase hexadecimal digits\n",
                            strWho.c_str(), strId.c_str());
                nStatus = 1;
            } else if (!messageIds.insert(strId).second) {
                std::printf("%s: the MESSAGE_ID %s is used twice\n", strWho.c_str(), strId.c_str());
                nStatus = 1;
            }
        }
    }
    return nStatus;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--text") == 0) {
        return WriteText(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--catalog") == 0) {
        return WriteCatalog(argv[2]);
    }
    if (argc == 2 && std::strcmp(argv[1], "--markdown") == 0) {
        return PrintMarkdown(kCatalogues[0]);
    }
    if (argc == 2 && std::strcmp(argv[1], "--launcher-markdown") == 0) {
        return PrintMarkdown(kCatalogues[1]);
    }
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) {
        return Check();
    }
    std::fprintf(stderr,
                 "Usage: kestrin_event_table --text FILE | --catalog FILE | --markdown | "
                 "--launcher-markdown | --check\n");
    return 2;
}
