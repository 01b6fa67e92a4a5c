// Downloads one body from a local nginx with CHttpGet and with "curl -o", alternating, and
// prints both medians and their ratio (target: client / curl <= 1.05 over plain HTTP,
// <= 1.10 over https). Also prints the client's peak resident memory for a small and for the
// large body, to show it does not grow with the body, and curl's (target over https: the
// client's at most curl's).
//
//   bench_http_download [--https|--proxy] [size-in-MiB] [rounds]  (defaults: 1024 MiB, 5 rounds)
//
// With --proxy, both download over https through one tinyproxy on a loopback port, through a
// CONNECT tunnel: CHttpGet named the proxy by https_proxy, curl by "-x" (target: client / curl
// <= 1.10).
//
// With --https, nginx speaks TLS 1.3 with one cipher suite only (TLS_AES_128_GCM_SHA256), so
// both clients use the same; its certificate comes from a test CA made for the run, which
// both are told to trust (CHttpGet's CA file, curl's --cacert). Each download runs in a child
// process of its own (the client through this program's --fetch mode), so the time includes
// process start and the handshake for both, and the peak memory is the child's alone. The
// body is read from nginx's page cache (hot) in every round after the first.
//
//   bench_http_download --gzip|--gzip-static [size-in-MiB] [rounds]
//
// compares a compressed transfer instead: a CSV snapshot of that size (about five times
// smaller in gzip, like a real one), fetched by CHttpGet with AcceptGzip (inflated while
// stored) and by "curl --compressed". --gzip has nginx compress it on the fly ("gzip on",
// chunked), --gzip-static serves a copy compressed beforehand with its length ("gzip_static"),
// so that the clients' inflating alone is compared. Targets: ratio <= 1.10, and the client's
// peak memory at most curl's.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "http/HttpGet.h"
#include "tests/support/Gzip.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TinyProxy.h"

extern char** environ;

namespace {

struct RunResult {
    bool bOk = false;
    double dSeconds = 0.0;
    long nPeakKiB = 0;
};

RunResult RunChild(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& strArg : args) {
        argv.push_back(const_cast<char*>(strArg.c_str()));
    }
    argv.push_back(nullptr);
    RunResult result;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return result;
    }
    int nStatus = 0;
    rusage usage{};
    if (::wait4(pid, &nStatus, 0, &usage) != pid) {
        return result;
    }
    result.dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.bOk = WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
    result.nPeakKiB = usage.ru_maxrss;
    return result;
}

bool WriteBody(const std::string& strPath, std::uint64_t nSize) {
    std::mt19937_64 generator(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::uint64_t& nWord : block) {
        nWord = generator();
    }
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    std::uint64_t nLeft = nSize;
    while (out && nLeft > 0) {
        const std::uint64_t nBlock = block.size() * sizeof(std::uint64_t);
        const std::uint64_t nTake = std::min(nLeft, nBlock);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(nTake));
        nLeft -= nTake;
    }
    return static_cast<bool>(out);
}

// A CSV snapshot of exactly nSize bytes whose rows vary like real ones (it compresses about
// five times with gzip).
bool WriteCsvBody(const std::string& strPath, std::uint64_t nSize) {
    static const char* const kStates[] = {"open", "closed", "review", "deferred"};
    static const char* const kOwners[] = {"ann", "bob", "cy", "dora", "eve", "finn", "gus"};
    static const char* const kWords[] = {"crash",  "slow",  "export", "login",  "report", "title",
                                         "window", "print", "layout", "import", "fails"};
    std::mt19937 generator(7);
    std::string strText = "ID,Title,State,Owner,Opened,Closed,Priority,Area,Release,Notes\r\n";
    strText.reserve(static_cast<std::size_t>(nSize) + 512);
    for (std::uint64_t nRow = 1; strText.size() < nSize; ++nRow) {
        strText += std::to_string(nRow) + ",\"" + kWords[generator() % 11] + " " +
                   kWords[generator() % 11] + " " + std::to_string(generator() % 10000) + "\"," +
                   kStates[generator() % 4] + "," + kOwners[generator() % 7] + ",2024-" +
                   std::to_string(1 + generator() % 12) + "-" +
                   std::to_string(1 + generator() % 28) + ",," + std::to_string(generator() % 5) +
                   ",core,1." + std::to_string(generator() % 10) + ",\"note " +
                   std::to_string(generator()) + "\"\r\n";
    }
    strText.resize(static_cast<std::size_t>(nSize));
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(strText.data(), static_cast<std::streamsize>(strText.size()));
    if (strPath.size() > 7 && strPath.compare(strPath.size() - 7, 7, "/gz.csv") == 0) {
        const std::string strGzip = testsupport::GzipOf(strText);
        std::ofstream gz(strPath + ".gz", std::ios::binary | std::ios::trunc);
        gz.write(strGzip.data(), static_cast<std::streamsize>(strGzip.size()));
        if (!gz) {
            return false;
        }
    }
    return static_cast<bool>(out);
}

std::uint64_t FileSize(const std::string& strPath) {
    struct stat info {};
    return ::stat(strPath.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--fetch") {
        CHttpGet http;
        if (argc == 6) {
            http.SetCAFile(argv[5]);
        }
        return http.Get(argv[2], argv[3], argv[4]) == 200 ? 0 : 1;
    }
    if (argc == 5 && std::string(argv[1]) == "--fetch-gzip") {
        CHttpGet http;
        HttpRequestOptions options;
        options.bAcceptGzip = true;
        http.SetRequestOptions(options);
        return http.Get(argv[2], argv[3], argv[4]) == 200 ? 0 : 1;
    }
    int nArg = 1;
    const bool bProxy = argc > nArg && std::string(argv[nArg]) == "--proxy";
    const bool bHttps = bProxy || (argc > nArg && std::string(argv[nArg]) == "--https");
    if (bHttps) {
        ++nArg;
    }
    const bool bGzipStatic = argc > nArg && std::string(argv[nArg]) == "--gzip-static";
    const bool bGzip = bGzipStatic || (argc > nArg && std::string(argv[nArg]) == "--gzip");
    if (bGzip) {
        if (bHttps) {
            std::fprintf(stderr, "--gzip is measured over plain HTTP only\n");
            return 2;
        }
        ++nArg;
    }
    const std::uint64_t nMiB = argc > nArg ? std::strtoull(argv[nArg], nullptr, 10) : 1024;
    const int nRounds = argc > nArg + 1 ? std::atoi(argv[nArg + 1]) : 5;
    if (nMiB == 0 || nRounds < 1) {
        std::fprintf(stderr,
                     "usage: %s [--https|--proxy|--gzip|--gzip-static] [size-in-MiB] [rounds]\n",
                     argv[0]);
        return 2;
    }
    const std::uint64_t nSize = nMiB * 1024 * 1024;

    testsupport::CNginxServer server;
    testsupport::CTestCertificates certs;
    if (bHttps) {
        if (!certs.Make()) {
            std::fprintf(stderr, "certificates: %s\n", certs.Error().c_str());
            return 1;
        }
        server.EnableTls(certs.Good().strCertFile, certs.Good().strKeyFile);
        server.AddServerConfig("ssl_protocols TLSv1.3;");
        server.AddServerConfig("ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;");
    }
    const std::string strLargeName = bGzip ? "/gz.csv" : "/large.bin";
    const std::string strSmallName = bGzip ? "/small.csv" : "/small.bin";
    const std::string strLarge = server.DocRoot() + strLargeName;
    const std::string strSmall = server.DocRoot() + strSmallName;
    if (bGzip) {
        server.AddServerConfig("types { text/csv csv; }");
        server.AddServerConfig(bGzipStatic ? "gzip_static on;"
                                           : "gzip on; gzip_types text/csv; gzip_min_length 1;");
    }
    bool bWritten = false;
    if (bGzip) {
        // Made in a child of its own: the children this program starts later would report
        // its memory peak as theirs (a spawned child's peak counts the parent's).
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(WriteCsvBody(strLarge, nSize) &&
                            WriteCsvBody(strSmall, std::uint64_t{1024} * 1024)
                        ? 0
                        : 1);
        }
        int nStatus = 0;
        bWritten = pid > 0 && ::waitpid(pid, &nStatus, 0) == pid && WIFEXITED(nStatus) &&
                   WEXITSTATUS(nStatus) == 0;
    } else {
        bWritten = WriteBody(strLarge, nSize) && WriteBody(strSmall, std::uint64_t{1024} * 1024);
    }
    if (!bWritten || !server.Start()) {
        std::fprintf(stderr, "set-up failed (nginx installed? disk space?)\n");
        return 1;
    }
    testsupport::CTinyProxy proxy;
    if (bProxy) {
        if (!proxy.Start()) {
            std::fprintf(stderr, "tinyproxy did not start (installed?)\n");
            return 1;
        }
        // CHttpGet takes it from the environment; curl is told with -x (which it prefers).
        ::setenv("https_proxy", ("http://" + proxy.Address()).c_str(), 1);
        ::setenv("no_proxy", "", 1);
    }
    char szSelf[4096] = {};
    const ssize_t nSelf = ::readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (nSelf <= 0) {
        return 1;
    }
    const std::string strOut = server.Prefix() + "/out.bin";
    const std::string strServer = (bHttps ? "https://" : "") + server.Address();
    const std::string strUrl = (bHttps ? "https://" : "http://") + server.Address() + strLargeName;

    const auto fetchClient = [&](const std::string& strPath) {
        ::unlink(strOut.c_str());
        std::vector<std::string> args = {szSelf, bGzip ? "--fetch-gzip" : "--fetch", strServer,
                                         strPath, strOut};
        if (bHttps) {
            args.push_back(certs.CAFile());
        }
        RunResult result = RunChild(args);
        result.bOk = result.bOk && FileSize(strOut) == FileSize(server.DocRoot() + strPath);
        return result;
    };
    const auto fetchCurl = [&]() {
        ::unlink(strOut.c_str());
        std::vector<std::string> args = {"curl", "-s", "-o", strOut, strUrl};
        if (bGzip) {
            args.insert(args.begin() + 2, "--compressed");
        }
        if (bHttps) {
            args.insert(args.begin() + 2, {"--cacert", certs.CAFile()});
        }
        if (bProxy) {
            args.insert(args.begin() + 2, {"-x", "http://" + proxy.Address()});
        }
        RunResult result = RunChild(args);
        result.bOk = result.bOk && FileSize(strOut) == nSize;
        return result;
    };

    std::printf(
        "body %llu MiB over %s, %d rounds, client and curl alternating; the body is "
        "read hot from the page cache after the first download\n",
        static_cast<unsigned long long>(nMiB),
        bProxy        ? "https (TLS 1.3, TLS_AES_128_GCM_SHA256 only) through tinyproxy's CONNECT"
        : bHttps      ? "https (TLS 1.3, TLS_AES_128_GCM_SHA256 only)"
        : bGzipStatic ? "plain HTTP, gzip compressed beforehand (gzip_static, with a length), "
                        "CHttpGet with AcceptGzip against curl --compressed"
        : bGzip       ? "plain HTTP, gzip compressed by nginx on the fly (chunked), CHttpGet "
                        "with AcceptGzip against curl --compressed"
                      : "plain HTTP",
        nRounds);
    std::vector<double> client;
    std::vector<double> curl;
    long nClientPeakLarge = 0;
    long nCurlPeak = 0;
    for (int nRound = 0; nRound < nRounds; ++nRound) {
        RunResult first;
        RunResult second;
        if (nRound % 2 == 0) {
            first = fetchClient(strLargeName);
            second = fetchCurl();
        } else {
            second = fetchCurl();
            first = fetchClient(strLargeName);
        }
        if (!first.bOk || !second.bOk) {
            std::fprintf(stderr, "round %d: a download failed\n", nRound + 1);
            return 1;
        }
        client.push_back(first.dSeconds);
        curl.push_back(second.dSeconds);
        nClientPeakLarge = std::max(nClientPeakLarge, first.nPeakKiB);
        nCurlPeak = std::max(nCurlPeak, second.nPeakKiB);
        std::printf("  round %d: CHttpGet %.3f s, curl %.3f s\n", nRound + 1, first.dSeconds,
                    second.dSeconds);
    }
    const RunResult small = fetchClient(strSmallName);
    ::unlink(strOut.c_str());
    if (!small.bOk) {
        std::fprintf(stderr, "small download failed\n");
        return 1;
    }
    const double dClient = Median(client);
    const double dCurl = Median(curl);
    const double dMiB = static_cast<double>(nMiB);
    std::printf("median CHttpGet: %.3f s (%.0f MiB/s)\n", dClient, dMiB / dClient);
    std::printf("median curl -o%s:  %.3f s (%.0f MiB/s)\n", bProxy ? " -x" : "", dCurl,
                dMiB / dCurl);
    std::printf("ratio CHttpGet / curl: %.3f (target <= %s)\n", dClient / dCurl,
                bHttps || bGzip ? "1.10" : "1.05");
    if (bGzip) {
        std::printf("compressed size: %llu bytes for %llu stored\n",
                    static_cast<unsigned long long>(FileSize(strLarge + ".gz")),
                    static_cast<unsigned long long>(nSize));
    }
    std::printf("peak memory CHttpGet: %ld KiB for 1 MiB, %ld KiB for %llu MiB (curl: %ld KiB)\n",
                small.nPeakKiB, nClientPeakLarge, static_cast<unsigned long long>(nMiB), nCurlPeak);
    return 0;
}
