// Removing a directory tree that another process may change while it goes:
// a restore's working tree left by a restore that was killed.
//
// Every step works relative to a directory descriptor, never through a
// path: an entry is looked at with fstatat (no following), a directory is
// opened with O_NOFOLLOW | O_DIRECTORY and checked to be the one looked
// at (device and inode) before anything below it is touched, and a
// directory on another file system (a mount point) is never entered.  A
// name swapped for a link in the meantime therefore leads nowhere: the
// link itself is what gets unlinked, and nothing outside the tree is.
#pragma once

#include <string>

namespace kravncat
{

namespace tree_remove
{

// Removes everything below the directory open at `fd` (which stays the
// caller's).  True, or false with `*why` naming the entry (relative to
// `fd`) that could not be removed and the reason.
bool remove_below(int fd, std::string *why);

// Removes the directory `name` of the directory open at `parent`, which
// the caller holds open at `fd`, with everything below it; only while
// `name` still names that directory.  True, or false with `*why` set.
bool remove_dir(int parent, const char *name, int fd, std::string *why);

} // namespace tree_remove

} // namespace kravncat
