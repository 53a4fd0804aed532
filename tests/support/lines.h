// Line I/O over pipes, for the support's child processes.
#pragma once

#include <string>
#include <string_view>

namespace kt
{

// Writes all of `text`, through short writes and EINTR; false when the
// descriptor fails.
bool write_all(int fd, std::string_view text);

// The next line from `fd` in `line`, without its newline; `pending` keeps
// what was read past it.  At the end of the input: false, with the
// unterminated rest (maybe empty) in `line`.
bool read_line(int fd, std::string &pending, std::string &line);

// Everything left to read from `fd`, through EINTR, up to its end or error.
std::string read_rest(int fd);

} // namespace kt
