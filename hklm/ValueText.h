// Value data as hklm's command line gives it and its query shows it.
//
// Given (add /t TYPE /d DATA): REG_SZ and REG_EXPAND_SZ take the text as it is (no NUL in it)
// and store it with one NUL; REG_MULTI_SZ takes items separated by the two characters "\0"
// (none empty) and stores each with a NUL, then one more; REG_DWORD and REG_QWORD take a
// decimal, octal (0...) or hexadecimal (0x...) number that fits, "" for 0, and store it
// little-endian; REG_BINARY and REG_NONE take pairs of hex digits. Type names match in any
// letter case.
//
// Shown: numbers of the right size as 0x... in hexadecimal, strings up to their first NUL,
// REG_MULTI_SZ items joined with "\0", anything else as hex digits.
#pragma once

#include <cstdint>
#include <string>

class CValueText {
public:
    // The type and stored bytes of strText given as strType; false with *pstrError (which
    // never holds the data) for an unknown type or a text the type cannot take.
    static bool EncodeData(const std::string& strType, const std::string& strText,
                           std::uint32_t* pdwType, std::string* pstrData, std::string* pstrError);
    // "REG_SZ", ..., or "REG_0x..." for a type without a name.
    static std::string TypeName(std::uint32_t dwType);
    // The data as query shows it (before terminal escaping).
    static std::string DisplayData(std::uint32_t dwType, const std::string& strData);
};
