#include "launcher/UpdatePolicy.h"

#include "http/HttpGet.h"
#include "launcher/Vardex_Loader.h"

EOffer JudgeOffer(const std::string& strOffered, const std::string& strCurrent,
                  const std::string& strPin) {
    if (!strPin.empty()) {
        if (strOffered != strPin) {
            return EOffer::kKeepOnly;
        }
        return strCurrent == strPin ? EOffer::kKeep : EOffer::kInstall;
    }
    if (strCurrent.empty()) {
        return EOffer::kInstall;
    }
    const std::int32_t nOffered = CVardex_LoaderApp::VersionToNumber(strOffered);
    const std::int32_t nCurrent = CVardex_LoaderApp::VersionToNumber(strCurrent);
    if (nOffered > nCurrent) {
        return EOffer::kInstall;
    }
    return nOffered == nCurrent ? EOffer::kKeep : EOffer::kKeepOnly;
}

bool IsOfflineResult(int nResult) {
    if (nResult > 0) {
        return nResult != 200;
    }
    return nResult == CHttpGet::kErrConnect || nResult == CHttpGet::kErrMalformed ||
           nResult == CHttpGet::kErrScheme || nResult == CHttpGet::kErrBody;
}
