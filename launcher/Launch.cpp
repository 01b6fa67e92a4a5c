// Starting the installed front-end with the program registered for ".mde" files.
#include "launcher/CommandLine.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/Vardex_Loader.h"

int CVardex_LoaderApp::ReadOpenCommand(const std::string& strPath, std::vector<std::string>* pArgv,
                                       bool* pbPlaced) {
    // Whoever may change either key chooses the program every user starts: such a key is
    // not used. A missing key is left to its read, which fails.
    auto trusted = [this](const std::string& strKey) {
        platform::TrustVerdict verdict;
        const long nResult = m_pEnv->CheckKeyTrust(strKey, &verdict);
        if (nResult == store::CSettingsStore::kErrNotFound ||
            (nResult == store::CSettingsStore::kOk && verdict.bTrusted)) {
            return true;
        }
        Report(CLauncherEvents::kOpenerKeyUntrusted, {strKey});
        return false;
    };
    std::string strClass;
    if (!trusted(kMdeClassKey) || ReadRegString(kMdeClassKey, "(Default)", strClass) != 0) {
        ShowMessage(kMsgNotRegistered);
        return 1;
    }
    std::string strTemplate;
    const std::string strCommandKey = "SOFTWARE\\Classes\\" + strClass + "\\Shell\\Open\\Command";
    if (!trusted(strCommandKey) || ReadRegString(strCommandKey, "(Default)", strTemplate) != 0) {
        ShowMessage(kMsgNotRegistered);
        return 1;
    }
    *pbPlaced = CCommandLine::Substitute(strTemplate, strPath, pArgv);
    return 0;
}

void CVardex_LoaderApp::LaunchFrontEnd() {
    std::vector<std::string> argv;
    bool bPlaced = false;
    if (ReadOpenCommand(FolderPrefix() + m_strAppFile, &argv, &bPlaced) != 0) {
        return;
    }
    if (m_pEnv->StartProgram(argv) != 0) {
        ShowMessage(kMsgLaunchFailed);
    }
}
