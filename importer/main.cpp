#include "importer/Kestrin_SS.h"

namespace {
// The one application object of the importer.
CKestrin_SSApp theApp;

const platform::CAppShell::Info kInfo = {
    "Kestrin_SS", KESTRIN_VERSION,
    "Downloads the problem-report snapshot and replaces the table ImportedPRs with it.",
    "Takes no arguments. Settings: HKLM\\SOFTWARE\\Halvorn\\KestrinImport\\1.0 in the\n"
    "settings store (see hklm(8)). Reports go to the system log as Kestrin_SS.\n"
    "Runs in the current directory, where it writes kestrindata.csv."};
}  // namespace

int main(int argc, char** argv) {
    return theApp.Run(argc, argv, kInfo);
}
