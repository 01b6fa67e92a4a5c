// ASCII-only case folding, for names that compare without regard to case (the settings
// store's keys and values, command names and options): bytes outside 'A'..'Z' stay as they
// are, whatever the locale.
#pragma once

#include <string>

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

}  // namespace platform
