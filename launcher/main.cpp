/*
 * Defines the launcher's application object and hands it the command line together with the texts
 * for --help and --version; what Run() returns becomes the exit status.
 */
#include "launcher/Vardex_Loader.h"

namespace {
// The one application object of the launcher.
CVardex_LoaderApp theApp;

// The last string is pszOptions, which the usage output splits at the newline: "[--check]" and
// "--update-service" each get a line of their own after the program's name.
const platform::CAppShell::Info kInfo = {
    "Vardex_Loader", KESTRIN_VERSION,
    "Updates the Vardex front-end when a newer one is published, then starts it.",
    "Options:\n"
    "  --check  check the set-up without changing anything: the state key, the Publisher\n"
    "           key and its trust, AppDir/Downloads, the manifest (fetched into memory and\n"
    "           read), whether an update is due, the installed copy's signature, the .mde\n"
    "           opener; one line per check on standard output, no download, no dialog,\n"
    "           nothing started; status 0 when all pass, else 1.\n"
    "  --update-service\n"
    "           run the update service (as the account vardex; systemd starts it from\n"
    "           vardex-update.socket): make the update for every launcher that asks at\n"
    "           /run/vardex/update.sock or $VARDEX_UPDATE_SOCKET.",
    "[--check]\n--update-service"};
}  // namespace

int main(int argc, char** argv) {
    return theApp.Run(argc, argv, kInfo);
}
