/*
 * Moves text through descriptors with plain read and write calls, repeating those a signal
 * interrupts. Surplus input stays in a buffer the caller owns, so one descriptor needs the same
 * buffer on every call.
 */
#include "lines.h"

#include <cerrno>
#include <unistd.h>

namespace kt
{

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool read_line(int fd, std::string &pending, std::string &line)
{
    for (;;) {
        auto nl = pending.find('\n');
        if (nl != std::string::npos) {
            // With "ab\ncd" pending, line becomes "ab" and "cd" stays for the next call, which
            // searches it before reading more.
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            line.swap(pending);
            pending.clear();
            return false;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

std::string read_rest(int fd)
{
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

} // namespace kt
