/*
 * Opens a pseudo-terminal and stores its descriptor and path only once both are at hand, so a
 * failed construction leaves nothing for the destructor to close. A separate function reads the
 * process's own controlling terminal from procfs.
 */
#include "terminal.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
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
        // close() may overwrite errno, which callers read when ok() is false.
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

std::string controlling_terminal()
{
    std::ifstream stat("/proc/self/stat");
    std::string text;
    std::getline(stat, text);
    // The fields after the command's closing parenthesis: state, ppid,
    // pgrp, session, tty_nr.
    std::string::size_type paren = text.rfind(')');
    if (paren == std::string::npos)
        return "";
    // For "7 (sh) S 1" the +2 skips the parenthesis and the space, so the first field read is S.
    std::istringstream fields(text.substr(paren + 2));
    std::string state, ppid, pgrp, session, tty;
    fields >> state >> ppid >> pgrp >> session >> tty;
    return tty;
}

} // namespace kt
