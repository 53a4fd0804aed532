#include "terminal.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace kt
{

Terminal::Terminal()
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    const char *name = grantpt(fd) == 0 && unlockpt(fd) == 0 ? ptsname(fd) : nullptr;
    if (name == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
        return;
    }
    master_ = fd;
    name_ = name;
}

Terminal::~Terminal()
{
    if (master_ >= 0)
        close(master_);
}

} // namespace kt
