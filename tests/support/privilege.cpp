/*
 * Answers what the process may do as a string: empty for yes, otherwise the reason to skip. The
 * user and mount answers are worked out on first use and then kept, so a later change of ids or
 * environment does not alter them. The root and program answers are worked out afresh at each
 * call.
 */
#include "privilege.h"

#include "child.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kt
{

namespace
{

std::string try_becoming_other_user()
{
    // The child reports the errno of the first call that failed.
    pid_t pid = fork();
    if (pid < 0)
        return std::string("needs another user: fork: ") + std::strerror(errno);
    if (pid == 0) {
        // Groups go first and the user id last, because setuid to an ordinary user drops the
        // rights the other two calls need. The exit status carries errno in 8 bits, hence the
        // bound.
        if (setgroups(0, nullptr) != 0 || setgid(unprivileged_gid()) != 0 ||
            setuid(unprivileged_uid()) != 0)
            _exit(errno > 0 && errno < 256 ? errno : 255);
        _exit(0);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        ;
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
        return "";
    std::string why = WIFEXITED(st) ? std::strerror(WEXITSTATUS(st)) : "the probe died";
    return "needs root to run as another user (nobody): " + why;
}

} // namespace

const std::string &cannot_become_other_user()
{
    static const std::string why = try_becoming_other_user();
    return why;
}

std::string not_root(const std::string &what)
{
    return geteuid() == 0 ? std::string() : "needs root " + what;
}

const std::string &cannot_mount()
{
    static const std::string why = [] {
        const char *allowed = std::getenv("KRAVN_TEST_MOUNTS");
        if (allowed != nullptr && std::strcmp(allowed, "no") == 0)
            return std::string("mounts nothing here (KRAVN_TEST_MOUNTS=no, as in a package build)");
        if (geteuid() != 0)
            return std::string("needs root to mount");
        return std::string();
    }();
    return why;
}

std::string missing_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // An empty entry means the current directory: "/a::/b" tries /a, then ".", then /b. A trailing
    // colon leaves one more empty entry.
    for (std::string::size_type at = 0;;) {
        std::string::size_type end = dirs.find(':', at);
        std::string dir = dirs.substr(at, end == std::string::npos ? end : end - at);
        std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(file.c_str(), X_OK) == 0)
            return "";
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "needs the program " + name + ", which is not on PATH here";
}

} // namespace kt
