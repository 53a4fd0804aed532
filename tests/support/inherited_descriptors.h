// The descriptors a program started now would inherit, for tests that look
// while the library holds its descriptors open (from a log callback or an
// exclusion function it calls mid-way).
#pragma once

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace kt
{

struct OpenDescriptor {
    std::string target; // what /proc/self/fd says it names
    bool close_on_exec;
};

// The process's descriptors whose target contains `under`.
inline std::vector<OpenDescriptor> descriptors_under(const std::string &under)
{
    std::vector<OpenDescriptor> out;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        std::abort();
    const int own = dirfd(d);
    while (const struct dirent *e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == own)
            continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n < 0)
            continue;
        target[n] = '\0';
        if (std::string(target).find(under) == std::string::npos)
            continue;
        int flags = fcntl(fd, F_GETFD);
        out.push_back({target, flags >= 0 && (flags & FD_CLOEXEC) != 0});
    }
    closedir(d);
    return out;
}

} // namespace kt
