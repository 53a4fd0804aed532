/*
 * Compares the lines that render makes from rows of cells with literal expected text, so a change
 * in padding or spacing shows up here.
 */
#include "table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using kravncat::table::render;
using kravncat::table::Row;

TEST(Table, ColumnsAsWideAsTheirWidestCellTwoBlanksApart)
{
    // One line is expected for each row, in order; a row of empty cells still gives an empty line.
    struct Case {
        const char *what;
        std::vector<Row> rows;
        std::vector<std::string> lines;
    };
    // "lock file" is 9 wide, so PID starts after 9 + 2 = 11 characters.
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"a head alone", {{"WHAT", "PID", "PATH"}}, {"WHAT  PID  PATH"}},
        {"a wider cell widens its column, the last column is never padded",
         {{"WHAT", "PID", "PATH"}, {"image", "7", "/a/long/path"}, {"lock file", "12345", "/b"}},
         {"WHAT       PID    PATH", "image      7      /a/long/path", "lock file  12345  /b"}},
        {"empty cells keep their column; a line never ends in blanks",
         {{"A", "B", "C"}, {"", "", ""}, {"x", "", ""}, {"", "", "z"}},
         {"A  B  C", "", "x", "      z"}},
        {"a shorter row is a row of empty cells after its own",
         {{"A", "BB", "C"}, {"aaaa"}, {"a", "b"}},
         {"A     BB  C", "aaaa", "a     b"}},
        {"a cell is taken as it is, blanks inside included",
         {{"X", "Y"}, {"'sp ace'", "y"}},
         {"X         Y", "'sp ace'  y"}},
    };
    // A mismatch doesn't stop the loop, so later cases still run.
    for (const Case &c : cases)
        EXPECT_EQ(render(c.rows), c.lines) << c.what;
}

} // namespace
