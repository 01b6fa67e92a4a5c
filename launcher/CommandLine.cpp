/*
 * Turns a registered command template into an argument list. One pass over the text builds the
 * list, and the path is put in afterwards, so spaces or quotes in the path are never parsed.
 */
#include "launcher/CommandLine.h"

std::vector<std::string> CCommandLine::Split(const std::string& strCommand) {
    std::vector<std::string> args;
    std::string strArg;
    bool bInArg = false;
    bool bQuoted = false;
    std::string::size_type i = 0;
    const std::string::size_type n = strCommand.size();
    while (i < n) {
        const char c = strCommand[i];
        if (!bQuoted && (c == ' ' || c == '\t')) {
            if (bInArg) {
                args.push_back(strArg);
                strArg.clear();
                bInArg = false;
            }
            ++i;
            continue;
        }
        // Set even for a lone quote, so "" still yields an empty argument.
        bInArg = true;
        if (c == '\\') {
            std::string::size_type nSlashes = 0;
            while (i < n && strCommand[i] == '\\') {
                ++nSlashes;
                ++i;
            }
            if (i < n && strCommand[i] == '"') {
                // Two backslashes and a quote append one backslash and leave the quote for the
                // next pass, which toggles bQuoted; three append one backslash and a literal
                // quote, consumed here.
                strArg.append(nSlashes / 2, '\\');
                if (nSlashes % 2 == 1) {
                    strArg += '"';
                    ++i;
                }
            } else {
                strArg.append(nSlashes, '\\');
            }
            continue;
        }
        if (c == '"') {
            bQuoted = !bQuoted;
            ++i;
            continue;
        }
        strArg += c;
        ++i;
    }
    // Ends the last argument, including one whose quote was never closed.
    if (bInArg) {
        args.push_back(strArg);
    }
    return args;
}

bool CCommandLine::Substitute(const std::string& strTemplate, const std::string& strPath,
                              std::vector<std::string>* pArgv) {
    *pArgv = Split(strTemplate);
    for (std::string& strArg : *pArgv) {
        const std::string::size_type nPos = strArg.find("%1");
        if (nPos != std::string::npos) {
            strArg.replace(nPos, 2, strPath);
            return true;
        }
    }
    return false;
}
