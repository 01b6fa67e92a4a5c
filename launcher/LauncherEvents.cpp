/*
 * Builds the launcher's tables of records and categories from LauncherEvents.def at compile time,
 * and turns a record's number and insertion strings into its log text. The .def is included twice,
 * each time with one of its two macros expanding to nothing, so each table picks up only its own
 * kind of entry.
 */
#include "launcher/LauncherEvents.h"

namespace {

// The catalogue's entries in the scope of the class, where the .def's unqualified type and
// category names mean the class's constants.
struct CatalogueTables : CLauncherEvents {
    static constexpr events::EventCategoryEntry kCategories[] = {
#define KESTRIN_CATEGORY KESTRIN_CATEGORY_AS_ENTRY
#define KESTRIN_EVENT KESTRIN_EVENT_AS_NOTHING
#include "launcher/LauncherEvents.def"
#undef KESTRIN_EVENT
#undef KESTRIN_CATEGORY
    };
    static constexpr events::EventEntry kCatalogue[] = {
#define KESTRIN_CATEGORY KESTRIN_CATEGORY_AS_NOTHING
#define KESTRIN_EVENT KESTRIN_EVENT_AS_ENTRY
#include "launcher/LauncherEvents.def"
#undef KESTRIN_EVENT
#undef KESTRIN_CATEGORY
    };
};

// A malformed .def stops the build here, so the functions below need no checks of the table at run
// time.
static_assert(events::CatalogueIsWellFormed(CatalogueTables::kCatalogue,
                                            CatalogueTables::kCategories),
              "LauncherEvents.def: an entry out of order, outside its type's and category's "
              "numbers, or with a text whose places differ from its format's insertion strings");

}  // namespace

std::span<const CLauncherEvents::Entry> CLauncherEvents::Table() {
    return CatalogueTables::kCatalogue;
}

std::span<const events::EventCategoryEntry> CLauncherEvents::Categories() {
    return CatalogueTables::kCategories;
}

const char* CLauncherEvents::CategoryName() {
    // The first category names the source in every formatted record.
    return CatalogueTables::kCategories[0].pszName;
}

const CLauncherEvents::Entry* CLauncherEvents::Find(std::uint32_t dwEventId) {
    return events::FindEntry(CatalogueTables::kCatalogue, dwEventId);
}

std::string CLauncherEvents::FormatRecord(std::uint32_t dwEventId,
                                          const std::vector<std::string>& insertionStrings) {
    const Entry* pEntry = Find(dwEventId);
    // An unknown number still gives a line with its ID and category; FillPlaces() then gets a null
    // text.
    return events::EventIdText(dwEventId) + " " + CategoryName() + ": " +
           events::FillPlaces(pEntry != nullptr ? pEntry->pszText : nullptr, insertionStrings);
}
