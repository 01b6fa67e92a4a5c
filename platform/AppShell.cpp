/*
 * Takes a program from main() to its exit status. Run() settles the executable name, then goes
 * through the arguments, and only if none is refused calls InitInstance() and ExitInstance(), each
 * in its own try block so that a throw from the first still lets the second run. The base class
 * refuses each option and exits with 0, so a program overrides just what it needs.
 */
#include "platform/AppShell.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

namespace platform {

std::string CAppShell::s_strExecutableName;

CAppShell::CAppShell() = default;
CAppShell::~CAppShell() = default;

int CAppShell::ExitInstance() {
    return 0;
}

bool CAppShell::AcceptOption(const std::string& /*strOption*/) {
    return false;
}

std::string CAppShell::ExecutableName() {
    return s_strExecutableName;
}

namespace {

// The folder is cut off first, so that a dot in a folder name is not taken for an extension:
// "/opt/v1.2/tool" gives "tool".
std::string BaseNameWithoutExtension(const char* pszPath) {
    std::string strName = pszPath != nullptr ? pszPath : "";
    const std::string::size_type nSlash = strName.find_last_of('/');
    if (nSlash != std::string::npos) {
        strName.erase(0, nSlash + 1);
    }
    const std::string::size_type nDot = strName.find_last_of('.');
    // A leading dot is no extension: ".tool" stays whole, while "a.b.c" becomes "a.b".
    if (nDot != std::string::npos && nDot > 0) {
        strName.erase(nDot);
    }
    return strName;
}

void PrintUsage(std::FILE* pOut, const CAppShell::Info& info) {
    const char* pszLead = "Usage:";
    for (const char* pszLine = info.pszOptions; pszLine != nullptr && *pszLine != '\0';) {
        const char* pszEnd = std::strchr(pszLine, '\n');
        const int nLength =
            static_cast<int>(pszEnd != nullptr ? pszEnd - pszLine : std::strlen(pszLine));
        // The line is not null-terminated, hence the explicit length. Later lines start with six
        // blanks, the width of "Usage:", to stay aligned.
        std::fprintf(pOut, "%s %s %.*s\n", pszLead, info.pszName, nLength, pszLine);
        pszLead = "      ";
        pszLine = pszEnd != nullptr ? pszEnd + 1 : pszLine + nLength;
    }
    std::fprintf(pOut, "%s %s [--help | --version]\n%s\n", pszLead, info.pszName, info.pszSummary);
    if (info.pszUsage != nullptr && info.pszUsage[0] != '\0') {
        std::fprintf(pOut, "\n%s\n", info.pszUsage);
    }
}

}  // namespace

int CAppShell::Run(int argc, char** argv, const Info& info) {
    if (argv == nullptr) {
        argc = 0;
    }
    s_strExecutableName = info.pszName;
    if (argc > 0 && argv[0] != nullptr) {
        const std::string strName = BaseNameWithoutExtension(argv[0]);
        // A path ending in a slash leaves no name; the one from info then stays.
        if (!strName.empty()) {
            s_strExecutableName = strName;
        }
    }

    if (argc > 1) {
        if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
            PrintUsage(stdout, info);
            return 0;
        }
        if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
            std::printf("%s %s\n", info.pszName, info.pszVersion);
            return 0;
        }
        // Next to other arguments, --help and --version are offered to AcceptOption() like the
        // rest.
        for (int nArg = 1; nArg < argc; ++nArg) {
            const char* pszArg = argv[nArg] != nullptr ? argv[nArg] : "";
            if (!AcceptOption(pszArg)) {
                std::fprintf(stderr, "%s: unknown argument '%s'\n", info.pszName, pszArg);
                PrintUsage(stderr, info);
                return 2;
            }
        }
    }

    // A peer that closes its end must never kill the program through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        // No message loop exists: whatever InitInstance() returns, the program ends after it.
        static_cast<void>(InitInstance());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: unexpected error: %s\n", s_strExecutableName.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected error\n", s_strExecutableName.c_str());
    }

    try {
        return ExitInstance();
    } catch (...) {
        return 0;
    }
}

}  // namespace platform
