// Value data read from standard input, so that a password never has to be a program
// argument (visible to every account in the process list).
#pragma once

#include <cstddef>
#include <string>

class CSecretInput {
public:
    // Reads the data. On a terminal: prints strPrompt to standard error, reads one line with
    // echo switched off and switches echo back on. Otherwise: reads standard input to its
    // end (at most nMaxBytes). One trailing line end (LF or CR LF) is removed. Returns false
    // when standard input cannot be read or holds more than nMaxBytes.
    static bool Read(const std::string& strPrompt, std::size_t nMaxBytes, std::string* pstrData);

    // Asks a yes/no question on the terminal. False without a terminal.
    static bool Confirm(const std::string& strQuestion);
};
