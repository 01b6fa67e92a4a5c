// The launcher with a stop at a named update step, for tests that kill it there.
//
// With VARDEX_TEST_STOP_AT set to a step name (see launcher/Vardex_Loader.h), the program
// creates the file named by VARDEX_TEST_STOP_FILE when it reaches that step and then sleeps
// (30 seconds, or VARDEX_TEST_PAUSE_MS when set) so the test can kill it, or another
// launcher can meet it there. With VARDEX_TEST_NOW (seconds since 1970) its clock stands at
// that time, for signed manifests' expiry. Without the variables it is the launcher.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "launcher/PlatformLauncherEnv.h"
#include "launcher/Vardex_Loader.h"

namespace {

class CStoppingEnv : public CPlatformLauncherEnv {
public:
    CStoppingEnv() : CPlatformLauncherEnv(2000, 3000) {}
    void Checkpoint(const char* pszStep) override {
        const char* pszStopAt = std::getenv("VARDEX_TEST_STOP_AT");
        const char* pszFile = std::getenv("VARDEX_TEST_STOP_FILE");
        if (pszStopAt == nullptr || pszFile == nullptr || std::strcmp(pszStopAt, pszStep) != 0) {
            return;
        }
        std::ofstream(pszFile) << pszStep << "\n";
        const char* pszPause = std::getenv("VARDEX_TEST_PAUSE_MS");
        const long nPauseMs = pszPause != nullptr ? std::strtol(pszPause, nullptr, 10) : 30000;
        std::this_thread::sleep_for(std::chrono::milliseconds(nPauseMs));
    }
    std::int64_t Now() override {
        const char* pszNow = std::getenv("VARDEX_TEST_NOW");
        return pszNow != nullptr ? std::strtoll(pszNow, nullptr, 10) : CPlatformLauncherEnv::Now();
    }
};

CStoppingEnv g_env;
CVardex_LoaderApp theApp;

const platform::CAppShell::Info kInfo = {"Vardex_Loader", "test", "Launcher with a test stop.", ""};

}  // namespace

int main(int argc, char** argv) {
    theApp.SetEnvironment(&g_env);
    theApp.SetLockWait(10000);
    return theApp.Run(argc, argv, kInfo);
}
