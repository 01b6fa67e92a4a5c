// Speed and peak memory of CCSVFile::Load, cold and hot, on generated snapshots: ten columns
// (plain fields mixed with quoted ones holding commas, doubled quotes and line breaks) of
// 100 MiB and of 1 GiB, and one column of 1 GiB. Baselines, measured in the same run on the
// same files: `wc -l` (a memchr-speed bound) and Python's csv module reading all rows.
//
//   bench_csv_load [--portable] [--threads T] [--rounds N] [--idle SECONDS] [MiB]
//       (MiB: the larger size, default 1024; the files go to a fresh folder under $TMPDIR;
//        --portable: Load uses the portable build; T threads per Load, default 0: as many
//        as the reader chooses; N rounds, default 3; SECONDS of idling before each cold
//        Load, default 10)
//   bench_csv_load --generate FILE MiB COLUMNS     (one file, kept: for profiling by hand)
//   bench_csv_load --load FILE [T]                 (one Load: rows, seconds, peak KiB)
//   bench_csv_load --load-portable FILE [T]        (the same with the portable build)
//
// Each Load runs in a fresh process of its own (this program, re-run with --load), so its
// peak resident size (VmHWM, whole process) is the reader's alone. A round measures every
// file in turn: after SECONDS of idling (so that the memory the last Load freed has been
// released: a timer-started importer always starts like that), a cold Load, then at once a
// hot Load and wc -l; the files themselves are in the page cache throughout. Figures are
// medians over the rounds. Targets: cold and hot Load within 4x of wc -l, peak at most 1.15x
// the file (the largest seen), at least 10x faster than Python's csv (hot), and the
// one-column file no slower per byte than the ten-column one (hot).
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "importer/csv/CSVBlockScan.h"
#include "importer/csv/CSVFile.h"
#include "importer/reports/EventReporter.h"
#include "platform/HelperThreads.h"

extern char** environ;

namespace {

class CQuietReporter : public CEventReporter {
public:
    void ReportEvent(std::uint16_t, std::uint16_t, std::uint32_t,
                     const std::vector<std::string>&) override {}
};

using Clock = std::chrono::steady_clock;

struct CRandom {
    std::uint64_t nState;
    std::uint32_t Next() {
        nState = nState * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(nState >> 33);
    }
    std::uint32_t Below(std::uint32_t n) { return Next() % n; }
};

std::string Word(CRandom& random, std::uint32_t nMin, std::uint32_t nMax) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string str;
    const std::uint32_t n = nMin + random.Below(nMax - nMin + 1);
    for (std::uint32_t i = 0; i < n; ++i) {
        str += kLetters[random.Below(sizeof(kLetters) - 1)];
    }
    if (random.Below(20) == 0) {
        str += "\xC3\xA9\xE3\x81\x82";  // some UTF-8 text
    }
    return str;
}

std::string Field(CRandom& random, std::uint32_t nMin, std::uint32_t nMax) {
    const std::uint32_t nKind = random.Below(20);
    if (nKind < 12) {
        return Word(random, nMin, nMax);
    }
    if (nKind < 15) {
        return "\"" + Word(random, 2, 8) + ", " + Word(random, nMin, nMax) + "\"";
    }
    if (nKind < 17) {
        return "\"say \"\"" + Word(random, 2, 6) + "\"\" to " + Word(random, nMin, nMax) + "\"";
    }
    if (nKind < 19) {
        return "\"" + Word(random, nMin, nMax) + "\r\n" + Word(random, 2, 20) + "\"";
    }
    return std::string();
}

// Writes about nBytes of snapshot (whole rows) and returns the number of data rows.
std::uint64_t Generate(const std::string& strPath, std::uint64_t nBytes, std::uint32_t nColumns) {
    CRandom random{nColumns * 7919ULL + 17};
    std::vector<std::string> pool;
    for (int i = 0; i < 8192; ++i) {
        std::string strRow;
        for (std::uint32_t c = 0; c < nColumns; ++c) {
            strRow += (c == 0 ? "" : ",") + Field(random, 3, nColumns == 1 ? 60 : 12);
        }
        if (strRow.empty()) {
            strRow = "\"\"";
        }
        pool.push_back(strRow + "\r\n");
    }
    std::FILE* pFile = std::fopen(strPath.c_str(), "wb");
    if (pFile == nullptr) {
        std::perror(strPath.c_str());
        std::exit(2);
    }
    std::string strHeader;
    for (std::uint32_t c = 0; c < nColumns; ++c) {
        strHeader += (c == 0 ? "Column" : ",Column") + std::to_string(c);
    }
    strHeader += "\r\n";
    std::string strBuffer = strHeader;
    std::uint64_t nWritten = 0;
    std::uint64_t nRows = 0;
    while (nWritten + strBuffer.size() < nBytes) {
        strBuffer += pool[random.Below(static_cast<std::uint32_t>(pool.size()))];
        ++nRows;
        if (strBuffer.size() >= (1U << 20)) {
            std::fwrite(strBuffer.data(), 1, strBuffer.size(), pFile);
            nWritten += strBuffer.size();
            strBuffer.clear();
        }
    }
    std::fwrite(strBuffer.data(), 1, strBuffer.size(), pFile);
    if (std::fclose(pFile) != 0) {
        std::perror(strPath.c_str());
        std::exit(2);
    }
    return nRows;
}

struct Run {
    double dSeconds = 0;
    std::string strOutput;
};

// Runs argv, capturing standard output, and times it (wall clock).
Run Spawn(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& str : args) {
        argv.push_back(const_cast<char*>(str.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    Run run;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
        run.strOutput.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int nStatus = 0;
    ::waitpid(pid, &nStatus, 0);
    run.dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(2);
    }
    return run;
}

// Peak resident size of this process so far, in KiB (VmHWM). Read here rather than from
// wait4's maxrss, which can include the memory of the parent the child was spawned from.
long PeakKiB() {
    std::FILE* pStatus = std::fopen("/proc/self/status", "r");
    long nKiB = 0;
    char szLine[256];
    while (pStatus != nullptr && std::fgets(szLine, sizeof(szLine), pStatus) != nullptr) {
        if (std::sscanf(szLine, "VmHWM: %ld kB", &nKiB) == 1) {
            break;
        }
    }
    if (pStatus != nullptr) {
        std::fclose(pStatus);
    }
    return nKiB;
}

// The measured child: loads the file and prints the rows, the seconds Load took and the
// process's peak resident size in KiB.
int LoadOnly(const char* pszPath, bool bPortable, unsigned nThreads) {
    CQuietReporter reporter;
    const CReportRoute route(reporter);
    CCSVFile csv(CCSVFile::ReadOptions{
        .nThreads = nThreads,
        .eBlockScan = bPortable ? CCSVBlockScan::Kind::kPortable : CCSVBlockScan::Kind::kWidest});
    const auto start = Clock::now();
    const int nResult = csv.Load(pszPath);
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%u %.6f %ld\n", csv.GetRowCount(), dSeconds, PeakKiB());
    return nResult;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) {
        return 0;
    }
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One snapshot file and the figures measured on it.
struct Subject {
    const char* pszLabel;
    std::string strPath;
    std::uint64_t nExpectedRows;
    double dMiB = 0;
    std::vector<double> wc = {}, cold = {}, hot = {}, coldInside = {}, hotInside = {};
    double dPython = 0;
    long nPeak = 0;
};

// One Load in a fresh process: whole-process and in-call seconds.
void MeasureLoad(const std::string& strSelf, const char* pszLoad, unsigned nThreads,
                 Subject& subject, std::vector<double>& whole, std::vector<double>& inside) {
    const Run load = Spawn({strSelf, pszLoad, subject.strPath, std::to_string(nThreads)});
    unsigned long long nRows = 0;
    double dInside = 0;
    long nPeakKiB = 0;
    if (std::sscanf(load.strOutput.c_str(), "%llu %lf %ld", &nRows, &dInside, &nPeakKiB) != 3 ||
        nRows != subject.nExpectedRows) {
        std::fprintf(stderr, "%s: Load gave %s, expected %llu rows\n", subject.pszLabel,
                     load.strOutput.c_str(),
                     static_cast<unsigned long long>(subject.nExpectedRows));
        std::exit(2);
    }
    whole.push_back(load.dSeconds);
    inside.push_back(dInside);
    subject.nPeak = std::max(subject.nPeak, nPeakKiB);
}

void MeasurePython(Subject& subject) {
    subject.dPython = Spawn({"python3", "-c",
                             "import csv, sys\n"
                             "n = 0\n"
                             "with open(sys.argv[1], newline='', encoding='latin-1') as f:\n"
                             "    for row in csv.reader(f):\n"
                             "        n += 1\n"
                             "print(n)\n",
                             subject.strPath})
                          .dSeconds;
}

void Print(const Subject& subject) {
    const double dMiB = subject.dMiB;
    const double dPeakRatio = static_cast<double>(subject.nPeak) / 1024.0 / dMiB;
    const double dWc = Median(subject.wc);
    const double dCold = Median(subject.cold);
    const double dHot = Median(subject.hot);
    std::printf("%s: %.0f MiB, %llu rows, medians of %zu rounds\n", subject.pszLabel, dMiB,
                static_cast<unsigned long long>(subject.nExpectedRows), subject.hot.size());
    std::printf("  cold Load (whole process) %8.3f s  %8.0f MB/s  (the call alone %.3f s)\n", dCold,
                dMiB / dCold, Median(subject.coldInside));
    std::printf("  hot Load (whole process)  %8.3f s  %8.0f MB/s  (the call alone %.3f s)\n", dHot,
                dMiB / dHot, Median(subject.hotInside));
    std::printf("  wc -l                     %8.3f s  %8.0f MB/s\n", dWc, dMiB / dWc);
    if (subject.dPython > 0) {
        std::printf("  python3 csv               %8.3f s  %8.0f MB/s\n", subject.dPython,
                    dMiB / subject.dPython);
    }
    std::printf("  cold Load / wc -l         %8.2fx   (target <= 4: %s)\n", dCold / dWc,
                dCold / dWc <= 4 ? "met" : "NOT met");
    std::printf("  hot Load / wc -l          %8.2fx   (target <= 4: %s)\n", dHot / dWc,
                dHot / dWc <= 4 ? "met" : "NOT met");
    if (subject.dPython > 0) {
        std::printf("  python csv / hot Load     %8.2fx   (target >= 10)\n",
                    subject.dPython / dHot);
    }
    std::printf("  peak / file size          %8.2fx   (target <= 1.15: %s; peak %.0f MiB)\n",
                dPeakRatio, dPeakRatio <= 1.15 ? "met" : "NOT met",
                static_cast<double>(subject.nPeak) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) &&
        (std::strcmp(argv[1], "--load") == 0 || std::strcmp(argv[1], "--load-portable") == 0)) {
        const auto nThreads =
            argc == 4 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0U;
        return LoadOnly(argv[2], std::strcmp(argv[1], "--load-portable") == 0, nThreads);
    }
    if (argc == 5 && std::strcmp(argv[1], "--generate") == 0) {  // for profiling by hand
        Generate(argv[2], std::strtoull(argv[3], nullptr, 10) << 20,
                 static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)));
        return 0;
    }
    bool bPortable = false;
    unsigned nThreads = 0;
    int nRounds = 3;
    unsigned nIdleSeconds = 10;
    std::uint64_t nMiB = 1024;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "--portable") {
            bPortable = true;
        } else if (strArg == "--threads" && i + 1 < argc) {
            nThreads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (strArg == "--rounds" && i + 1 < argc) {
            nRounds = std::max(1, std::atoi(argv[++i]));
        } else if (strArg == "--idle" && i + 1 < argc) {
            nIdleSeconds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            nMiB = std::strtoull(argv[i], nullptr, 10);
            if (nMiB < 100 || nMiB >= 4096) {
                std::fprintf(stderr,
                             "usage: %s [--portable] [--threads T] [--rounds N] [--idle SECONDS] "
                             "[MiB from 100 to 4095]\n",
                             argv[0]);
                return 2;
            }
        }
    }
    const std::string strSelf = std::filesystem::canonical("/proc/self/exe").string();
    const char* pszTmp = std::getenv("TMPDIR");
    std::string strTemplate =
        std::string(pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp") + "/csv-bench-XXXXXX";
    if (::mkdtemp(strTemplate.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string strDir = strTemplate;

    const std::string strSmall = strDir + "/ten-columns-small.csv";
    const std::string strTen = strDir + "/ten-columns.csv";
    const std::string strOne = strDir + "/one-column.csv";
    const std::uint64_t nSmallRows = Generate(strSmall, std::uint64_t{100} << 20, 10);
    const std::uint64_t nTenRows = Generate(strTen, nMiB << 20, 10);
    const std::uint64_t nOneRows = Generate(strOne, nMiB << 20, 1);

    std::printf(
        "block reading: %s build; threads per Load of the larger files: %u (%u processors); "
        "cold = after %u s idle\n",
        CCSVBlockScan::Name(bPortable ? CCSVBlockScan::Kind::kPortable
                                      : CCSVBlockScan::Kind::kWidest),
        platform::CHelperThreads::ForParts((nMiB << 20) / CCSVFile::ReadOptions{}.nPieceBytes,
                                           nThreads),
        std::thread::hardware_concurrency(), nIdleSeconds);
    std::fflush(stdout);
    const char* pszLoad = bPortable ? "--load-portable" : "--load";
    Subject subjects[] = {{"ten columns", strSmall, nSmallRows},
                          {"ten columns", strTen, nTenRows},
                          {"one column", strOne, nOneRows}};
    for (Subject& subject : subjects) {
        subject.dMiB = static_cast<double>(std::filesystem::file_size(subject.strPath)) / (1 << 20);
        Spawn({"cat", subject.strPath});  // into the page cache: every contender reads memory
    }
    // On a shared machine single runs vary by a factor of two and more; taking turns measures
    // every file under the same conditions, and medians keep one slow turn from counting.
    for (int nRound = 0; nRound < nRounds; ++nRound) {
        for (Subject& subject : subjects) {
            ::sleep(nIdleSeconds);
            MeasureLoad(strSelf, pszLoad, nThreads, subject, subject.cold, subject.coldInside);
            MeasureLoad(strSelf, pszLoad, nThreads, subject, subject.hot, subject.hotInside);
            subject.wc.push_back(Spawn({"wc", "-l", subject.strPath}).dSeconds);
        }
    }
    MeasurePython(subjects[1]);
    for (const Subject& subject : subjects) {
        Print(subject);
    }
    std::printf("one column / ten columns, hot seconds per byte: %.2fx   (target <= 1)\n",
                (Median(subjects[2].hot) / subjects[2].dMiB) /
                    (Median(subjects[1].hot) / subjects[1].dMiB));

    std::filesystem::remove_all(strDir);
    return 0;
}
