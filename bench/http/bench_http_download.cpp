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
    int nArg = 1;
    const bool bProxy = argc > nArg && std::string(argv[nArg]) == "--proxy";
    const bool bHttps = bProxy || (argc > nArg && std::string(argv[nArg]) == "--https");
    if (bHttps) {
        ++nArg;
    }
    const std::uint64_t nMiB = argc > nArg ? std::strtoull(argv[nArg], nullptr, 10) : 1024;
    const int nRounds = argc > nArg + 1 ? std::atoi(argv[nArg + 1]) : 5;
    if (nMiB == 0 || nRounds < 1) {
        std::fprintf(stderr, "usage: %s [--https|--proxy] [size-in-MiB] [rounds]\n", argv[0]);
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
    const std::string strLarge = server.DocRoot() + "/large.bin";
    const std::string strSmall = server.DocRoot() + "/small.bin";
    if (!WriteBody(strLarge, nSize) || !WriteBody(strSmall, std::uint64_t{1024} * 1024) ||
        !server.Start()) {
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
    const std::string strUrl = (bHttps ? "https://" : "http://") + server.Address() + "/large.bin";

    const auto fetchClient = [&](const std::string& strPath) {
        ::unlink(strOut.c_str());
        std::vector<std::string> args = {szSelf, "--fetch", strServer, strPath, strOut};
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
        bProxy   ? "https (TLS 1.3, TLS_AES_128_GCM_SHA256 only) through tinyproxy's CONNECT"
        : bHttps ? "https (TLS 1.3, TLS_AES_128_GCM_SHA256 only)"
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
            first = fetchClient("/large.bin");
            second = fetchCurl();
        } else {
            second = fetchCurl();
            first = fetchClient("/large.bin");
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
    const RunResult small = fetchClient("/small.bin");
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
                bHttps ? "1.10" : "1.05");
    std::printf("peak memory CHttpGet: %ld KiB for 1 MiB, %ld KiB for %llu MiB (curl: %ld KiB)\n",
                small.nPeakKiB, nClientPeakLarge, static_cast<unsigned long long>(nMiB), nCurlPeak);
    return 0;
}
