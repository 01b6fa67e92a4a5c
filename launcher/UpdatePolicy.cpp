/*
 * Judges a manifest's offer against the recorded version and the pin, and sorts request results
 * into offline or not. A pin settles the matter by text alone; stamps become numbers only without
 * one.
 */
#include "launcher/UpdatePolicy.h"

#include "http/HttpGet.h"
#include "launcher/LauncherSteps.h"

EOffer JudgeOffer(const std::string& strOffered, const std::string& strCurrent,
                  const std::string& strPin) {
    if (!strPin.empty()) {
        if (strOffered != strPin) {
            return EOffer::kKeepOnly;
        }
        return strCurrent == strPin ? EOffer::kKeep : EOffer::kInstall;
    }
    // With nothing recorded there is no version to fall behind, so the offer is taken without
    // comparing.
    if (strCurrent.empty()) {
        return EOffer::kInstall;
    }
    const std::int32_t nOffered = launcher::VersionToNumber(strOffered);
    const std::int32_t nCurrent = launcher::VersionToNumber(strCurrent);
    if (nOffered > nCurrent) {
        return EOffer::kInstall;
    }
    // Two different texts with the same number count as the same version and may repair the copy.
    return nOffered == nCurrent ? EOffer::kKeep : EOffer::kKeepOnly;
}

bool IsOfflineResult(int nResult) {
    // Positive results are HTTP statuses: 404 counts as offline, 200 does not. Zero falls through
    // to the codes below and matches none that is listed.
    if (nResult > 0) {
        return nResult != 200;
    }
    return nResult == CHttpGet::kErrConnect || nResult == CHttpGet::kErrMalformed ||
           nResult == CHttpGet::kErrScheme || nResult == CHttpGet::kErrBody;
}

std::string OfflineResultText(int nResult) {
    if (nResult > 0) {
        return "status " + std::to_string(nResult);
    }
    // Stays in place for zero and for codes the switch does not know.
    const char* pszWhat = "no request was made";
    switch (nResult) {
        case CHttpGet::kErrConnect:
            pszWhat = "no connection, a time limit or a refused TLS handshake";
            break;
        case CHttpGet::kErrMalformed:
            pszWhat = "the answer is not HTTP";
            break;
        case CHttpGet::kErrScheme:
            pszWhat = "an authentication the launcher does not answer";
            break;
        case CHttpGet::kErrBody:
            pszWhat = "the answer broke off or could not be stored";
            break;
        case CHttpGet::kErrRequest:
            pszWhat = "the request path or the server cannot be sent";
            break;
        default:
            break;
    }
    return std::string(pszWhat) + " (result " + std::to_string(nResult) + ")";
}
