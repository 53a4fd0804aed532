// Text tables as the tool prints them: one line per row, each column as
// wide as its widest cell and two blanks apart, the last column not padded
// and no line ending in blanks.  Cells are text already: a caller quotes
// names (quote::shell) so that no blank or newline in one splits a
// column or a row.
#pragma once

#include <string>
#include <vector>

namespace kravncat
{

namespace table
{

using Row = std::vector<std::string>;

// The lines of `rows` (the first one usually the head).  Rows may have
// fewer cells than others; a missing cell is an empty one.
std::vector<std::string> render(const std::vector<Row> &rows);

} // namespace table

} // namespace kravncat
