// A directory stream that is closed on every way out: the one guard every
// directory reader of the tool uses.
#pragma once

#include <dirent.h>
#include <memory>
#include <string>

namespace kravncat
{

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Opens the directory `path`; null with errno set when it does not open.
DirStream open_dir(const std::string &path);
// A stream of the directory open at `fd` from its start; `fd` stays the
// caller's (the stream reads through a duplicate of it, and moves the
// offset the two share); null with errno set.
DirStream open_dir(int fd);

// The next entry of `d`, or null at its end and on a failure to read: then
// `*err` (when not null) tells them apart, 0 at the end, else the errno.
const dirent *next_entry(DIR *d, int *err = nullptr);

} // namespace kravncat
