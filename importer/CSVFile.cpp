// Placeholder: the reader is being written.
#include "importer/CSVFile.h"

CCSVFile::CCSVFile() = default;
CCSVFile::~CCSVFile() = default;
int CCSVFile::Load(const std::string&) { return 1; }
std::uint32_t CCSVFile::GetRowCount() const { return 0; }
std::string CCSVFile::GetField(std::uint32_t, std::uint32_t) const { return std::string(); }
std::string CCSVFile::GetEscapedField(std::uint32_t, std::uint32_t, char,
                                      const std::string&) const {
    return std::string();
}
