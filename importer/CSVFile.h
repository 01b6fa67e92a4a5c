// The snapshot reader: loads "kestrindata.csv" whole and parses it into rows.
#pragma once

#include <cstdint>
#include <string>

class CCSVFile {
public:
    CCSVFile();
    CCSVFile(const CCSVFile&) = delete;
    CCSVFile& operator=(const CCSVFile&) = delete;
    virtual ~CCSVFile();

    // 0 when the file was read and every data line parsed, 1 otherwise (reported).
    int Load(const std::string& strFileName);
    std::uint32_t GetRowCount() const;
    std::string GetField(std::uint32_t nRow, std::uint32_t nColumn) const;
    std::string GetEscapedField(std::uint32_t nRow, std::uint32_t nColumn, char cEscape,
                                const std::string& strToEscape) const;
};
