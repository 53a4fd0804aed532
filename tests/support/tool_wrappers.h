// Command lines for a ToolProcess that change how the tool runs, built
// from util-linux's own programs (Essential on Debian) so the tool itself
// needs no hook: as the unprivileged user, and in a mount namespace where
// /proc/locks cannot be read.
#pragma once
#include "privilege.h"
#include "waits.h"

#include <string>
#include <vector>

namespace kt
{

// `argv` run as nobody/nogroup with no supplementary groups.
std::vector<std::string> as_unprivileged(const std::vector<std::string> &argv);

// `argv` run as nobody in a mount namespace of its own in which the file
// `cover` (which that user may not read) lies over /proc/locks.  Exit 125
// when the system refuses the namespace.
std::vector<std::string> without_proc_locks(const std::string &cover,
                                            const std::vector<std::string> &argv);
constexpr int kNoMountNamespace = 125;

} // namespace kt
