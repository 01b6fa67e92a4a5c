// Feeds arbitrary bytes to the launcher's manifest reader, as the text of a fetched
// manifest. Besides the sanitizers' checks it asserts that a manifest taken as usable holds
// exactly what its first three lines say, and only what the launcher may put into a file
// name, a request and its records: a stamp and a file name without a path separator, quote
// or control character, and a request path without a space or control character (how long
// a name may be is checked where an update records it). The stamp's number and the
// previous-copy name are computed for every usable one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/Vardex_Loader.h"

namespace {

void Check(bool bCondition) {
    if (!bCondition) {
        std::abort();
    }
}

bool HasAny(const std::string& str, bool (*pfnBad)(unsigned char)) {
    for (const char c : str) {
        if (pfnBad(static_cast<unsigned char>(c))) {
            return true;
        }
    }
    return false;
}

CVardex_LoaderApp* g_pApp = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static CVardex_LoaderApp s_app;
    s_app.m_strAppDir = "/srv/vardex";
    g_pApp = &s_app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    const std::string strInput(reinterpret_cast<const char*>(pData), nSize);
    CVardex_LoaderApp& app = *g_pApp;
    const std::string strWhy = app.ReadManifest(strInput);
    if (!strWhy.empty()) {
        return 0;
    }
    const std::string& strStamp = app.m_strLatestVersion;
    const std::string& strPath = app.m_strLatestAppPath;
    const std::string& strFile = app.m_strLatestAppFile;

    // The three lines as written, each with at most one CR before its LF.
    const std::string strText = strInput.substr(0, strInput.find('\0'));
    auto startsWithLines = [&](const std::string& str) {
        // Each line may end in LF or CR LF; the last one needs no line end.
        std::size_t nPos = 0;
        for (const std::string* pLine : {&strStamp, &strPath}) {
            if (str.compare(nPos, pLine->size(), *pLine) != 0) {
                return false;
            }
            nPos += pLine->size();
            if (str.compare(nPos, 2, "\r\n") == 0) {
                nPos += 2;
            } else if (str.compare(nPos, 1, "\n") == 0) {
                nPos += 1;
            } else {
                return false;
            }
        }
        return str.compare(nPos, strFile.size(), strFile) == 0;
    };
    Check(startsWithLines(strText));

    auto badInName = [](unsigned char c) {
        return c == '\\' || c == '/' || c == ':' || c == '"' || c < 0x20 || c == 0x7F;
    };
    auto badInPath = [](unsigned char c) { return c <= 0x20 || c == 0x7F; };
    Check(!HasAny(strStamp, badInName) && !HasAny(strFile, badInName));
    Check(!strFile.empty() && strFile != "." && strFile != "..");
    Check(!strPath.empty() && !HasAny(strPath, badInPath));
    // Lengths are not the reader's to refuse: an update checks what it is about to record.
    const std::string strCopy = CVardex_LoaderApp::PreviousCopyName(strFile, strStamp);
    Check(!HasAny(strCopy, badInName));
    static_cast<void>(CVardex_LoaderApp::VersionToNumber(strStamp));
    return 0;
}
