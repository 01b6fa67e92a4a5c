#include "launcher/Vardex_Loader.h"

namespace {
// The one application object of the launcher.
CVardex_LoaderApp theApp;

const platform::CAppShell::Info kInfo = {
    "Vardex_Loader", KESTRIN_VERSION,
    "Updates the Vardex front-end when a newer one is published, then starts it.", ""};
}  // namespace

int main(int argc, char** argv) {
    return theApp.Run(argc, argv, kInfo);
}
