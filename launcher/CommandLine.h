// The open command registered for a file type, turned into the arguments of a program start.
//
// Split() follows the usual command-line rules of the platform the templates come from:
// arguments are separated by spaces and tabs; a double quote starts or ends a quoted part,
// in which spaces and tabs are kept; 2n backslashes before a double quote give n backslashes
// and the quote keeps its meaning, 2n+1 give n backslashes and a literal quote; other
// backslashes are literal; "" gives an empty argument. No shell is involved, so nothing else
// of the text has a meaning.
//
// Substitute() puts a file path in place of the first "%1" inside the argument that holds
// it, so the path is always exactly one argument, whatever characters it holds. Further
// "%1" and other placeholders stay as they are.
#pragma once

#include <string>
#include <vector>

class CCommandLine {
public:
    static std::vector<std::string> Split(const std::string& strCommand);

    // Split(strTemplate) with the first "%1" replaced by strPath. Returns false (argv still
    // set) when the template holds no "%1"; the path then appears nowhere.
    static bool Substitute(const std::string& strTemplate, const std::string& strPath,
                           std::vector<std::string>* pArgv);
};
