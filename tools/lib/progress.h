// One progress line on standard error, for the commands that walk the
// whole catalog: redrawn in place on a terminal at most five times a
// second, from the first fifth of a second on (a small catalog shows
// none), and cleared at the end; nothing at all when standard error is no
// terminal.  The cursor is left at the start of the line, so that a line
// of the library's writes over the progress instead of after it.
#pragma once

#include <chrono>
#include <string>

namespace kravncat
{

class ProgressLine
{
public:
    explicit ProgressLine(bool shown) : shown_(shown) {}
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // True when a redraw is due; the caller then makes the text and draws
    // it, so that a line not drawn costs no formatting.
    bool due();
    // Draws `text` (one line, already safe for a terminal) over the last.
    void draw(const std::string &text);
    void clear();
    // Seconds since the line was made: for rates.
    double seconds() const;

private:
    using Clock = std::chrono::steady_clock;
    bool shown_;
    bool visible_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point drawn_ = start_;
};

} // namespace kravncat
