/*
 * Builds longer command lines by putting setpriv or unshare words in front of the caller's, which
 * stay intact at the end. Nothing runs here.
 */
#include "tool_wrappers.h"

#include "child.h"

namespace kt
{

std::vector<std::string> as_unprivileged(const std::vector<std::string> &argv)
{
    std::vector<std::string> cmd = {
        "/usr/bin/setpriv", "--reuid=" + std::to_string(unprivileged_uid()),
        "--regid=" + std::to_string(unprivileged_gid()), "--clear-groups"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

std::vector<std::string> without_proc_locks(const std::string &cover,
                                            const std::vector<std::string> &argv)
{
    // sh -c takes the word after its script as $0, here `cover`, and the rest as "$@". The mount
    // comes first because the inner setpriv gives up the rights it needs; exec then keeps the same
    // process id.
    std::vector<std::string> cmd = {"/usr/bin/unshare",
                                    "--mount",
                                    "--propagation",
                                    "private",
                                    "/bin/sh",
                                    "-c",
                                    "mount --bind \"$0\" /proc/locks 2>/dev/null || exit " +
                                        std::to_string(kNoMountNamespace) + "; exec \"$@\"",
                                    cover};
    std::vector<std::string> inner = as_unprivileged(argv);
    cmd.insert(cmd.end(), inner.begin(), inner.end());
    return cmd;
}

} // namespace kt
