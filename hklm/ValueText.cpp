#include "hklm/ValueText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "store/SettingsStore.h"

std::string CValueText::TypeName(std::uint32_t dwType) {
    switch (dwType) {
        case store::REG_NONE:
            return "REG_NONE";
        case store::REG_SZ:
            return "REG_SZ";
        case store::REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case store::REG_BINARY:
            return "REG_BINARY";
        case store::REG_DWORD:
            return "REG_DWORD";
        case store::REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case store::REG_QWORD:
            return "REG_QWORD";
        default:
            return "REG_0x" + [&] {
                char sz[16];
                std::snprintf(sz, sizeof(sz), "%X", dwType);
                return std::string(sz);
            }();
    }
}

std::string CValueText::DisplayData(std::uint32_t dwType, const std::string& strData) {
    char sz[32];
    if ((dwType == store::REG_DWORD && strData.size() == 4) ||
        (dwType == store::REG_QWORD && strData.size() == 8)) {
        unsigned long long nValue = 0;
        for (std::size_t i = strData.size(); i > 0; --i) {
            nValue = (nValue << 8) | static_cast<unsigned char>(strData[i - 1]);
        }
        std::snprintf(sz, sizeof(sz), "0x%llx", nValue);
        return sz;
    }
    if (dwType == store::REG_SZ || dwType == store::REG_EXPAND_SZ) {
        return strData.substr(0, strData.find('\0'));
    }
    if (dwType == store::REG_MULTI_SZ) {
        std::string strOut;
        std::size_t nPos = 0;
        while (nPos < strData.size() && strData[nPos] != '\0') {
            const std::size_t nEnd = std::min(strData.find('\0', nPos), strData.size());
            if (!strOut.empty()) {
                strOut += "\\0";
            }
            strOut += strData.substr(nPos, nEnd - nPos);
            nPos = nEnd + 1;
        }
        return strOut;
    }
    std::string strOut;
    for (const char c : strData) {
        std::snprintf(sz, sizeof(sz), "%02X", static_cast<unsigned char>(c));
        strOut += sz;
    }
    return strOut;
}

bool CValueText::EncodeData(const std::string& strType, const std::string& strText,
                            std::uint32_t* pdwType, std::string* pstrData, std::string* pstrError) {
    const std::string strUpper = [&] {
        std::string s = strType;
        for (char& c : s) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return s;
    }();
    pstrData->clear();
    if (strUpper == "REG_SZ" || strUpper == "REG_EXPAND_SZ") {
        *pdwType = strUpper == "REG_SZ" ? store::REG_SZ : store::REG_EXPAND_SZ;
        if (strText.find('\0') != std::string::npos) {
            *pstrError = "string data cannot hold a NUL";
            return false;
        }
        *pstrData = strText + std::string(1, '\0');
        return true;
    }
    if (strUpper == "REG_MULTI_SZ") {
        *pdwType = store::REG_MULTI_SZ;
        std::size_t nPos = 0;
        while (!strText.empty()) {
            const std::size_t nSep = strText.find("\\0", nPos);
            const std::string strItem =
                strText.substr(nPos, nSep == std::string::npos ? nSep : nSep - nPos);
            if (strItem.empty()) {
                *pstrError = "REG_MULTI_SZ items cannot be empty";
                return false;
            }
            *pstrData += strItem + std::string(1, '\0');
            if (nSep == std::string::npos) {
                break;
            }
            nPos = nSep + 2;
        }
        pstrData->push_back('\0');
        return true;
    }
    if (strUpper == "REG_DWORD" || strUpper == "REG_QWORD") {
        const bool bDword = strUpper == "REG_DWORD";
        *pdwType = bDword ? store::REG_DWORD : store::REG_QWORD;
        const std::string strNumber = strText.empty() ? "0" : strText;
        errno = 0;
        char* pEnd = nullptr;
        const unsigned long long nValue = std::strtoull(strNumber.c_str(), &pEnd, 0);
        if (errno != 0 || pEnd == strNumber.c_str() || *pEnd != '\0' || strNumber[0] == '-' ||
            (bDword && nValue > 0xFFFFFFFFULL)) {
            *pstrError = "not a valid number for " + strUpper;
            return false;
        }
        for (int i = 0; i < (bDword ? 4 : 8); ++i) {
            pstrData->push_back(static_cast<char>((nValue >> (8 * i)) & 0xFF));
        }
        return true;
    }
    if (strUpper == "REG_BINARY" || strUpper == "REG_NONE") {
        *pdwType = strUpper == "REG_BINARY" ? store::REG_BINARY : store::REG_NONE;
        if (strText.size() % 2 != 0) {
            *pstrError = "binary data needs an even number of hex digits";
            return false;
        }
        for (std::size_t i = 0; i < strText.size(); i += 2) {
            char* pEnd = nullptr;
            const std::string strByte = strText.substr(i, 2);
            const unsigned long nByte = std::strtoul(strByte.c_str(), &pEnd, 16);
            if (*pEnd != '\0' || strByte[0] == '-' || strByte[0] == '+' || strByte[0] == ' ') {
                *pstrError = "binary data must be hex digits";
                return false;
            }
            pstrData->push_back(static_cast<char>(nByte));
        }
        return true;
    }
    *pstrError = "unknown type " + strType;
    return false;
}
