// Benchmark: a launcher start that finds its front-end up to date, from launch until the
// registered opener has started, median over repeated runs, in two sizes:
//   - a small front-end; baseline: curl fetching the same manifest from the same server
//     (target ratio <= 1.5);
//   - a 50 MB front-end, which the launcher verifies against its signature before it starts
//     it; baseline: curl fetching the manifest plus minisign -V of the same file (target
//     ratio <= 1.2);
//   - the same two starts through the update service (Vardex_Loader --update-service, started
//     here as this account on a socket of the bench); baseline: today's direct start, which
//     makes the update check itself (target ratio <= 1.2);
//   - an update round (a newer 1 MB front-end published before each turn: downloaded,
//     verified, rotated, recorded, started) through the service; baseline: the same round
//     made by the launcher itself (target ratio <= 1.2).
// Launcher and baseline alternate, in the same run; the front-end is in the page cache (hot:
// each turn reads what the turn before read).
//
//   launcher_bench [runs]      (default 40)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store/SettingsStore.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"

// Builds a throwaway world (settings store, nginx, signing key, registered opener) and then times
// launcher starts against a baseline in three stages: up-to-date starts against curl and minisign,
// the same starts through the update service, and update rounds. Each measured start goes through
// startOnce, which picks the path by an environment variable, runs the launcher and reads the
// clock value the opener leaves in a marker file. The stages share one front-end file, one
// manifest and one marker, so turns run strictly one after another. The service starts after the
// first stage and is stopped before main returns, also when a later step fails.
extern char** environ;

namespace {

using store::CSettingsStore;
using Clock = std::chrono::steady_clock;

// Reads the same system-wide clock as the opener, so a stamp taken here and one written by that
// other process can be subtracted.
long long NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Stores one string value, opening and closing its key for each call. Several values go under the
// same key, so this relies on CreateKey succeeding for a key that already exists. An empty strName
// addresses the key's default value.
bool Write(const std::string& strKey, const std::string& strName, const std::string& strValue) {
    store::HKEY hKey = 0;
    if (CSettingsStore::CreateKey(store::HKEY_LOCAL_MACHINE, strKey, 0644, &hKey) !=
        CSettingsStore::kOk) {
        return false;
    }
    // The size counts the terminating NUL, as is usual for REG_SZ: "db" is stored as 3 bytes.
    const long nResult = CSettingsStore::SetValue(
        hKey, strName, store::REG_SZ, reinterpret_cast<const unsigned char*>(strValue.c_str()),
        static_cast<std::uint32_t>(strValue.size() + 1));
    CSettingsStore::CloseKey(hKey);
    return nResult == CSettingsStore::kOk;
}

// Starts argv with stdout/stderr to /dev/null; returns the pid or -1.
pid_t Spawn(const std::vector<std::string>& argv) {
    // The pointers refer to argv's own strings, which outlive the spawn call. argv must hold at
    // least the program name, which posix_spawnp looks up in PATH.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& str : argv) {
        args.push_back(const_cast<char*>(str.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int nError = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return nError == 0 ? pid : -1;
}

// Works on a copy, so the caller's order stays. Needs at least one value: 3, 1, 2 gives 2, and 40
// values give the mean of sorted entries 19 and 20.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Both up-to-date stages walk the same scenarios, but the target and the minisign flag apply to
// the first stage; the service stage takes the name and the size and reports against a fixed 1.2.
struct Scenario {
    const char* pszName;
    std::size_t nBytes;
    double dTarget;
    bool bBaselineVerifies;  // the baseline runs minisign -V as well
};

// Spawns argv and waits; true when it ended with status 0.
bool RunToEnd(const std::vector<std::string>& argv) {
    // A failed spawn gives -1, and waitpid(-1) would wait for any child, the running service
    // included, so pid > 0 is tested first.
    const pid_t pid = Spawn(argv);
    int nStatus = 0;
    return pid > 0 && waitpid(pid, &nStatus, 0) == pid && WIFEXITED(nStatus) &&
           WEXITSTATUS(nStatus) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A count of zero, a negative one or text that is no number becomes 1, so the medians have a
    // value to work on.
    const int nRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    testsupport::CTempDir dir;
    // Set before the first Write, and inherited by every process spawned later through environ.
    setenv("HKLM_ROOT", dir.File("hklm").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    const std::string strPub = dir.File("bench.pub");
    const std::string strSec = dir.File("bench.key");
    // -W makes a key without a password, so the later signing calls don't stop at a prompt.
    if (!RunToEnd({"minisign", "-G", "-W", "-p", strPub, "-s", strSec})) {
        std::fprintf(stderr, "launcher_bench: minisign is needed\n");
        return 1;
    }
    std::string strPublicKey;
    {
        std::ifstream pub(strPub);
        // A minisign public key file has a comment line first and the key on the second line; the
        // second read overwrites the first.
        std::getline(pub, strPublicKey);
        std::getline(pub, strPublicKey);
    }

    testsupport::CNginxServer server;
    // This stamp goes into the manifest, the CurrentVersion value and the signature's trusted
    // comment. As long as they agree, a start counts as up to date and nothing has to be
    // downloaded.
    const std::string strStamp = "2024-06-01 1200";
    server.WriteDocument("latest.txt", strStamp + "\n/fe/front.mde\nfront.mde\n");
    if (!server.Start()) {
        std::fprintf(stderr, "launcher_bench: nginx could not be started\n");
        return 1;
    }
    std::filesystem::create_directories(dir.File("app/Downloads"));
    const char* const kKey = "SOFTWARE\\Halvorn\\Trellium\\1.3";
    const char* const kPublisher = "SOFTWARE\\Halvorn\\Trellium\\Publisher";
    const std::pair<const char*, std::string> values[] = {
        {"ServerName", "db"},
        {"ServerPort", "1433"},
        {"LatestFile", "/latest.txt"},
        {"AppDir", dir.File("app")},
        {"CurrentVersion", strStamp},
        {"AppFile", "front.mde"},
        {"OldFile1", ""},
        {"OldFile2", ""},
    };
    bool bOk = true;
    // After the first failed write, bOk stops the remaining ones through short-circuiting.
    for (const auto& [pszName, strValue] : values) {
        bOk = bOk && Write(kKey, pszName, strValue);
    }
    // The extension's default value names a class, and that class's open command runs the bench
    // opener with the front-end path in place of %1. The opener derives the marker's folder from
    // that path.
    bOk = bOk && Write(kPublisher, "UpdateServer", server.Address()) &&
          Write(kPublisher, "UpdatePublicKey", strPublicKey) &&
          Write("SOFTWARE\\Classes\\.mde", "", "Vardex.Frontend") &&
          Write("SOFTWARE\\Classes\\Vardex.Frontend\\Shell\\Open\\Command", "",
                std::string("\"") + BENCH_OPENER_BINARY + "\" \"%1\"");
    if (!bOk) {
        std::fprintf(stderr, "launcher_bench: settings store not writable\n");
        return 1;
    }
    // This is AppDir plus Downloads plus the AppFile value, and the opener writes "started" beside
    // it; the paths here must follow if those values change.
    const std::string strFrontEnd = dir.File("app/Downloads/front.mde");
    const std::string strStarted = dir.File("app/Downloads/started");
    const std::string strUrl = "http://" + server.Address() + "/latest.txt";

    const std::string strServiceSocket = dir.File("update.sock");
    // Nothing in this program creates this socket, so a start pointed at it finds no service and
    // does the update check itself.
    const std::string strNoService = dir.File("no-service.sock");
    // One launcher start, asking the service at strSocket (or finding none): launch until
    // the opener has started, in ms; negative when it failed.
    auto startOnce = [&](const std::string& strSocket) {
        setenv("VARDEX_UPDATE_SOCKET", strSocket.c_str(), 1);
        // A marker left from the turn before would end the wait at once and give a stamp older
        // than nStart.
        std::filesystem::remove(strStarted);
        const long long nStart = NowNs();
        if (!RunToEnd({VARDEX_LOADER_BINARY})) {
            return -1.0;
        }
        // The launcher may exit before the opener has written its marker, so its exit isn't
        // enough. Polling adds no error to the result, since the time comes from the opener's own
        // stamp.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(strStarted) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // Stays 0 when the marker never appeared, which is reported as failure. The opener renames
        // a finished temporary file into place, so an existing marker is complete. Example: start
        // 5000000000 and stamp 5012500000 give 12.5 ms.
        long long nOpened = 0;
        std::ifstream(strStarted) >> nOpened;
        return nOpened == 0 ? -1.0 : static_cast<double>(nOpened - nStart) / 1e6;
    };
    // The signature covers the file's bytes and the trusted comment with version and name, so it
    // has to be made again after every writeFile.
    auto sign = [&](const std::string& strFile, const std::string& strVersion,
                    const std::string& strName) {
        return RunToEnd({"minisign", "-S", "-s", strSec, "-m", strFile, "-t",
                         "version:" + strVersion + " file:" + strName});
    };
    auto writeFile = [](const std::string& strPath, std::size_t nBytes, char cFill) {
        std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
        std::string strBlock(1U << 20, cFill);
        // Writes whole 1 MiB blocks and cuts the last one: 20 bytes take one write of 20, 50 MiB
        // takes 50 full writes.
        for (std::size_t nDone = 0; nDone < nBytes; nDone += strBlock.size()) {
            out.write(strBlock.data(),
                      static_cast<std::streamsize>(std::min(strBlock.size(), nBytes - nDone)));
        }
    };
    setenv("VARDEX_UPDATE_SOCKET", strNoService.c_str(), 1);

    const Scenario scenarios[] = {
        {"small front-end (20 bytes)", 20, 1.5, false},
        {"50 MB front-end, verified before it starts", std::size_t{50} * 1024 * 1024, 1.2, true},
    };
    std::printf("runs: %d per scenario, alternating; front-end hot in the page cache\n", nRuns);
    for (const Scenario& scenario : scenarios) {
        writeFile(strFrontEnd, scenario.nBytes, 'v');
        if (!sign(strFrontEnd, strStamp, "front.mde")) {
            std::fprintf(stderr, "launcher_bench: the front-end could not be signed\n");
            return 1;
        }
        std::vector<double> launcherMs;
        std::vector<double> baselineMs;
        for (int i = 0; i < nRuns + 2; ++i) {  // the first two warm up
            // Launcher and baseline run back to back within a turn, so slow drift of the machine
            // affects both medians alike.
            const double dStart = startOnce(strNoService);
            if (dStart < 0) {
                std::fprintf(stderr, "launcher_bench: the launcher did not start the opener\n");
                return 1;
            }

            const long long nBaseStart = NowNs();
            // curl runs in both scenarios; minisign joins for the large file and reads the
            // signature that sign left next to it.
            if (!RunToEnd({"curl", "-s", "-o", "/dev/null", strUrl}) ||
                (scenario.bBaselineVerifies &&
                 !RunToEnd({"minisign", "-V", "-q", "-p", strPub, "-m", strFrontEnd}))) {
                std::fprintf(stderr, "launcher_bench: the baseline failed\n");
                return 1;
            }
            const long long nBaseEnd = NowNs();
            // With 40 runs there are 42 turns, and turns 2 to 41 are kept.
            if (i >= 2) {
                launcherMs.push_back(dStart);
                baselineMs.push_back(static_cast<double>(nBaseEnd - nBaseStart) / 1e6);
            }
        }
        const double dLauncher = Median(launcherMs);
        const double dBaseline = Median(baselineMs);
        std::printf("\n%s\n", scenario.pszName);
        std::printf("  launcher, up to date, launch to opener start: median %.3f ms\n", dLauncher);
        std::printf("  baseline %s: median %.3f ms\n",
                    scenario.bBaselineVerifies ? "curl of the manifest + minisign -V of the file"
                                               : "curl of the manifest",
                    dBaseline);
        std::printf("  ratio launcher/baseline: %.2f (target <= %.1f)\n", dLauncher / dBaseline,
                    scenario.dTarget);
    }

    // The update service, as this account, for the rest.
    setenv("VARDEX_UPDATE_SOCKET", strServiceSocket.c_str(), 1);
    // The service takes its socket path from the environment it inherits here, so the variable
    // must be set before the spawn. Later changes made by startOnce don't reach the running
    // service.
    const pid_t service = Spawn({VARDEX_LOADER_BINARY, "--update-service"});
    const auto serviceDeadline = Clock::now() + std::chrono::seconds(10);
    // Waits for the socket to appear, at most 10 seconds, so that the first timed start doesn't
    // race the service's own start-up.
    while (!std::filesystem::exists(strServiceSocket) && Clock::now() < serviceDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int nFailed = 0;
    auto report = [&](const char* pszName, const std::vector<double>& serviceMs,
                      const std::vector<double>& directMs) {
        const double dService = Median(serviceMs);
        const double dDirect = Median(directMs);
        std::printf("\n%s\n", pszName);
        std::printf("  through the update service: median %.3f ms\n", dService);
        std::printf("  baseline, the launcher alone (today's start): median %.3f ms\n", dDirect);
        std::printf("  ratio service/direct: %.2f (target <= 1.2)\n", dService / dDirect);
    };
    for (const Scenario& scenario : scenarios) {
        writeFile(strFrontEnd, scenario.nBytes, 'v');
        if (!sign(strFrontEnd, strStamp, "front.mde")) {
            // From here on failures set a flag instead of returning, because the service is
            // running and has to be stopped at the end.
            nFailed = 1;
            break;
        }
        std::vector<double> serviceMs;
        std::vector<double> directMs;
        for (int i = 0; i < nRuns + 2 && nFailed == 0; ++i) {
            const double dService = startOnce(strServiceSocket);
            const double dDirect = startOnce(strNoService);
            if (dService < 0 || dDirect < 0) {
                nFailed = 1;
            } else if (i >= 2) {
                serviceMs.push_back(dService);
                directMs.push_back(dDirect);
            }
        }
        if (nFailed == 0) {
            report((std::string("up-to-date start, ") + scenario.pszName).c_str(), serviceMs,
                   directMs);
        }
    }
    // Update rounds: each turn publishes a newer 1 MB front-end.
    std::vector<double> serviceMs;
    std::vector<double> directMs;
    // Half the run count, but at least 4: 40 runs give 20 rounds per path, 1 run gives 4.
    const int nRounds = std::max(4, nRuns / 2);
    // Even turns use the service and odd ones the direct path. One extra round warms up each: 20
    // rounds make 42 turns, of which 0 and 1 are dropped, leaving 20 values per path.
    for (int i = 0; i < 2 * (nRounds + 1) && nFailed == 0; ++i) {
        char szStamp[32];
        // The year grows by one each turn, from 2030, so each version is newer than the installed
        // 2024 stamp and than the one before.
        std::snprintf(szStamp, sizeof(szStamp), "%04d-01-01 0000", 2030 + i);
        const std::string strFile =
            server.WriteDocument("fe/" + std::to_string(i) + "/front.mde", "");
        // The fill letter changes with the turn, so consecutive versions differ in content; after
        // 26 turns the letters start again.
        writeFile(strFile, std::size_t{1} << 20, static_cast<char>('a' + i % 26));
        if (!sign(strFile, szStamp, "front.mde")) {
            nFailed = 1;
            break;
        }
        // The manifest is replaced last, once the file is complete and signed, since it is what
        // points the launcher at the new version.
        server.WriteDocument("latest.txt", std::string(szStamp) + "\n/fe/" + std::to_string(i) +
                                               "/front.mde\nfront.mde\n");
        const bool bService = i % 2 == 0;
        const double dMs = startOnce(bService ? strServiceSocket : strNoService);
        if (dMs < 0) {
            nFailed = 1;
        } else if (i >= 2) {
            (bService ? serviceMs : directMs).push_back(dMs);
        }
    }
    if (nFailed == 0) {
        report("update round (1 MB front-end: download, verify, rotate, record, start)", serviceMs,
               directMs);
    }
    // Waiting after SIGTERM reaps the service and lets it end before main's locals, among them the
    // temporary folder holding its socket, are destroyed.
    if (service > 0) {
        kill(service, SIGTERM);
        int nStatus = 0;
        waitpid(service, &nStatus, 0);
    }
    if (nFailed != 0) {
        std::fprintf(stderr, "launcher_bench: a start through the service failed\n");
        return 1;
    }
    return 0;
}
