/*
 * Times and erases a status line: due() restarts its 200 ms interval only when it grants a redraw,
 * and clear() writes the erase sequence only after a draw.
 */
#include "progress.h"

#include <cstdio>

namespace kravncat
{

bool ProgressLine::due()
{
    if (!shown_ || Clock::now() - drawn_ < std::chrono::milliseconds(200))
        return false;
    drawn_ = Clock::now();
    return true;
}

void ProgressLine::draw(const std::string &text)
{
    std::fprintf(stderr, "%s\033[K\r", text.c_str());
    visible_ = true;
}

void ProgressLine::clear()
{
    if (visible_)
        std::fputs("\033[K", stderr);
    visible_ = false;
}

double ProgressLine::seconds() const
{
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

} // namespace kravncat
