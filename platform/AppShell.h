// The application shell: what stands in for an application framework's start-up and exit.
//
// Each program defines exactly one global object of a class derived from CAppShell and a
// main() that calls CAppShell::Run(). Run() parses the conventional --help/--version
// arguments, offers every other one to AcceptOption(), calls InitInstance() once and, when it
// returns false, ExitInstance(), whose result becomes the exit status.
//
// Contract: nothing thrown from InitInstance() or ExitInstance() ends the process
// abnormally; Run() catches it and the program still ends through ExitInstance() with its
// normal status. SIGPIPE is ignored for the whole process before InitInstance() runs, so
// a write to a socket whose peer has gone returns EPIPE instead of killing the program.
#pragma once

#include <string>

namespace platform {

class CAppShell {
public:
    // Describes the program for --help and --version.
    struct Info {
        const char* pszName;     // executable name, e.g. "Kestrin_SS"
        const char* pszVersion;  // e.g. "1.0.0"
        const char* pszSummary;  // one line: what the program does
        const char* pszUsage;    // further lines printed by --help (may be empty)
        // The ways to call the program with the options AcceptOption() takes, one per line
        // without the program's name, as the usage lines show them (e.g. "[--exit-status]\n
        // --check"); nullptr or empty: none.
        const char* pszOptions = nullptr;
    };

    CAppShell();
    CAppShell(const CAppShell&) = delete;
    CAppShell& operator=(const CAppShell&) = delete;
    virtual ~CAppShell();

    // The program's whole job. Returning false ends the program (no message loop exists).
    virtual bool InitInstance() = 0;
    // Called after InitInstance() returned false (or threw); its result is the exit status.
    virtual int ExitInstance();
    // Offered each argument other than a lone --help or --version, before InitInstance().
    // Returns true when the program takes it; an argument no one takes is a usage error.
    virtual bool AcceptOption(const std::string& strOption);

    // Runs the program: argument conventions, InitInstance(), ExitInstance().
    // With "--help" or "--version" alone it prints to standard output and returns 0 without
    // calling InitInstance(); with an argument that AcceptOption() does not take it prints
    // the usage to standard error and returns 2 without doing any work.
    int Run(int argc, char** argv, const Info& info);

    // Name of the running executable without directory and extension ("Vardex_Loader"),
    // known once Run() has started; before that the name from Info, or empty.
    static std::string ExecutableName();

private:
    static std::string s_strExecutableName;
};

}  // namespace platform
