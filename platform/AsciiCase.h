// ASCII-only case folding, for names that compare without regard to case (the settings
// store's keys and values, command names and options): bytes outside 'A'..'Z' stay as they
// are, whatever the locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

inline char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string LowerAscii(std::string str) {
    for (char& c : str) {
        c = LowerAscii(c);
    }
    return str;
}

// Equal but for the case of ASCII letters.
inline bool EqualsIgnoringAsciiCase(std::string_view left, std::string_view right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
}

}  // namespace platform
