#include "importer/ProblemReport.h"

ProblemReport::ProblemReport(const char* pFields, const std::uint32_t* pEnds, std::uint32_t nBegin,
                             std::uint32_t nColumns)
    : m_pFields(pFields), m_pEnds(pEnds), m_nBegin(nBegin), m_nColumns(nColumns) {}

std::string_view ProblemReport::GetField(std::uint32_t nColumn) const {
    if (nColumn >= m_nColumns) {
        return {};
    }
    const std::uint32_t nStart = nColumn == 0 ? m_nBegin : m_pEnds[nColumn - 1];
    return {m_pFields + nStart, static_cast<std::size_t>(m_pEnds[nColumn] - nStart)};
}
