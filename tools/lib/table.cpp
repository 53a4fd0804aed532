/*
 * Lays out rows in two passes: the first finds the largest cell size in each column, in bytes, and
 * the second pads each cell but the last of its row to that width plus the gap.
 */
#include "table.h"

#include <algorithm>

namespace kravncat
{

namespace table
{

namespace
{
constexpr std::size_t kGap = 2;
} // namespace

std::vector<std::string> render(const std::vector<Row> &rows)
{
    std::vector<std::size_t> width;
    for (const Row &r : rows) {
        if (width.size() < r.size())
            width.resize(r.size(), 0);
        for (std::size_t i = 0; i < r.size(); i++)
            width[i] = std::max(width[i], r[i].size());
    }
    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (const Row &r : rows) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); i++) {
            line += r[i];
            if (i + 1 < r.size())
                line.append(width[i] - r[i].size() + kGap, ' ');
        }
        // Empty cells at the end of a row leave the padding before them behind.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace table

} // namespace kravncat
