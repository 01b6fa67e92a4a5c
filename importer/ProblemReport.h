// One row of the snapshot: an ordered list of text fields, known only by position.
//
// A ProblemReport is a light view into the storage of the CCSVFile that parsed it: it holds
// no text of its own, costs a few words, and is copied by value. Its field values live in the
// reader's field arena, one after the other; the reader's row table holds, for every field,
// the offset just past its last byte, so a field starts where the previous one ended.
//
// A view stays valid until the reader that made it is loaded again or destroyed; using it
// after that is undefined. A default-constructed view is an empty row of no columns.
#pragma once

#include <cstdint>
#include <string_view>

class ProblemReport {
public:
    ProblemReport() = default;
    // pFields: the reader's field arena. pEnds: the end offsets of this row's fields, one per
    // column. nBegin: the offset at which the first field starts. Nothing is copied or owned.
    ProblemReport(const char* pFields, const std::uint32_t* pEnds, std::uint32_t nBegin,
                  std::uint32_t nColumns);

    std::uint32_t GetColumnCount() const { return m_nColumns; }
    // The field at nColumn, or an empty view when nColumn is not below GetColumnCount().
    std::string_view GetField(std::uint32_t nColumn) const;

private:
    const char* m_pFields = nullptr;
    const std::uint32_t* m_pEnds = nullptr;
    std::uint32_t m_nBegin = 0;
    std::uint32_t m_nColumns = 0;
};
