// A pseudo-terminal pair of the test's own: the other side's name is a
// terminal that no process has as its controlling terminal, to plant where
// a path is expected.
#pragma once

#include <string>

namespace kt
{

class Terminal
{
public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // False, with errno set, when no pair could be made.
    bool ok() const { return master_ >= 0; }
    // The terminal's path, such as /dev/pts/3.
    const std::string &name() const { return name_; }
    // The side the test keeps: what is written to it is typed at the terminal.
    int master() const { return master_; }

private:
    int master_ = -1;
    std::string name_;
};

// The calling process's controlling terminal as /proc/self/stat gives it
// (its tty_nr field): "0" when it has none.
std::string controlling_terminal();

} // namespace kt
