// The lines a preflight check (a program's --check) prints: one line per check, each with
// its verdict, what was checked, and what was found:
//
//   ok    settings key: HKLM\SOFTWARE\Halvorn\KestrinImport\1.0, owner kestrin, mode 0600
//   FAIL  setting Server: 0xC0001500 Settings: The setting Server cannot be read ... Hint: ...
//   skip  snapshot server: needs the settings Server, Script, Kestrin_Uid and Kestrin_Pwd
//   warn  snapshot server: GET /snap.csv ... answered 200 with neither ... Hint: ...
//
// A failure's detail is what the real run would report (for the importer the event ID and
// text of its record); the hint, when there is one, follows it on the same line. A text is
// kept to one line: line breaks become " / ", other C0 controls and DEL "?", and C1 and
// bidirectional controls are escaped (platform/PrintableText.h). Summary()
// ends the output with the counts. A check that is skipped counts as not passed; one that
// warns counts as passed.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

class CPreflightReport {
public:
    // pOut: where the lines go (not owned), usually standard output.
    explicit CPreflightReport(std::FILE* pOut);
    CPreflightReport(const CPreflightReport&) = delete;
    CPreflightReport& operator=(const CPreflightReport&) = delete;

    void Pass(const std::string& strCheck, const std::string& strDetail);
    void Fail(const std::string& strCheck, const std::string& strDetail,
              const std::string& strHint = std::string());
    void Skip(const std::string& strCheck, const std::string& strWhy);
    // A check that passed with something the admin should know ("warn"); counted as passed.
    void Warn(const std::string& strCheck, const std::string& strDetail,
              const std::string& strHint = std::string());
    // "<program> --check: N passed, N failed, N skipped".
    void Summary(const std::string& strProgram);

    bool AllPassed() const { return m_nFailed == 0 && m_nSkipped == 0; }
    // The exit status of the check: 0 when every check passed, 1 otherwise.
    int ExitStatus() const { return AllPassed() ? 0 : 1; }

    // strText on one line, as the lines show it.
    static std::string OneLine(const std::string& strText);

private:
    void Line(const char* pszVerdict, const std::string& strCheck, const std::string& strText);

    std::FILE* m_pOut;
    int m_nPassed;
    int m_nFailed;
    int m_nSkipped;
};

}  // namespace platform
