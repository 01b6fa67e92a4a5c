#include "importer/ProblemReport.h"

ProblemReport::ProblemReport(const char* pText, const std::uint32_t* pEnds, std::uint32_t nBegin,
                             std::uint32_t nColumns)
    : m_pText(pText), m_pEnds(pEnds), m_nBegin(nBegin), m_nColumns(nColumns) {}

std::string_view ProblemReport::GetField(std::uint32_t nColumn) const {
    if (nColumn >= m_nColumns) {
        return {};
    }
    // Between the field's start and its delimiter lies its raw form. A quoted one loses its
    // two quotes and, where doubled quotes were unescaped, the NUL bytes filling the rest.
    std::size_t nStart = nColumn == 0 ? m_nBegin : std::size_t{m_pEnds[nColumn - 1]} + 1;
    std::size_t nEnd = m_pEnds[nColumn];
    if (nEnd > nStart && m_pText[nStart] == '"') {
        ++nStart;
        --nEnd;
        while (nEnd > nStart && m_pText[nEnd - 1] == '\0') {
            --nEnd;
        }
    }
    return {m_pText + nStart, nEnd - nStart};
}
