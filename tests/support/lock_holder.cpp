/*
 * Has a forked child make record lock calls on the test's orders. Each order goes out as one text
 * line, such as "lock 5 W /path"; the child's loop parses it, calls fcntl and answers with one
 * line, which the test's side turns back into an errno or a probe result. Answers do not say which
 * order they belong to, so the answer to a started wait must be collected before any other call
 * that reads one.
 */
#include "lock_holder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <stdexcept>
#include <time.h>
#include <unistd.h>

namespace kt
{

namespace
{

void sleep_ms(int ms)
{
    // For example, 1500 ms gives 1 s and 500000000 ns. An interrupted nanosleep stores the time
    // left in ts, so the loop sleeps only the remainder.
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        ;
}

short lock_type(char t)
{
    return t == 'W' ? F_WRLCK : F_RDLCK;
}

struct flock byte_request(short type, int offset)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    // Exactly one byte: a length of 0 would mean everything from the offset to the end of the
    // file.
    fl.l_len = 1;
    return fl;
}

// The child's side: one command per line, one answer per line, until
// "exit" or the end of the test's pipe.
int serve(Spawn::Link &link)
{
    // Descriptors stay open between commands, because closing any descriptor of a file drops all
    // the record locks the process has on it.
    std::map<std::string, int> fds;
    auto fd_for = [&](const std::string &path, bool create) {
        auto it = fds.find(path);
        if (it != fds.end())
            return it->second;
        int fd = ::open(path.c_str(), O_RDWR | (create ? O_CREAT : 0), 0644);
        // A file that refuses writing can still take read locks, which need only a readable
        // descriptor.
        if (fd < 0)
            fd = ::open(path.c_str(), O_RDONLY);
        // A failed open is not remembered, so the next command on that path tries again.
        if (fd >= 0)
            fds[path] = fd;
        return fd;
    };
    for (std::string line = link.receive(); !line.empty(); line = link.receive()) {
        std::istringstream cmd(line);
        std::string verb, path;
        int offset = 0, ms = 0;
        char type = 'R';
        cmd >> verb;
        if (verb == "exit")
            break;
        if (verb == "lock" || verb == "wait") {
            cmd >> offset >> type;
            // Skips the single space before the path; getline then takes the rest of the line, so
            // a path may contain spaces.
            cmd.get();
            std::getline(cmd, path);
            int fd = fd_for(path, true);
            struct flock fl = byte_request(lock_type(type), offset);
            int rc = fd < 0
                         ? errno
                         : (fcntl(fd, verb == "lock" ? F_SETLK : F_SETLKW, &fl) == 0 ? 0 : errno);
            link.send("rc " + std::to_string(rc));
        } else if (verb == "unlock" || verb == "unlock_after") {
            if (verb == "unlock_after")
                cmd >> ms;
            cmd >> offset;
            cmd.get();
            std::getline(cmd, path);
            if (verb == "unlock_after") {
                // Answering before the sleep lets the test go on and block on the byte meanwhile.
                // The result of the later unlock is not sent, since the test would take a second
                // answer for that of its next command.
                link.send("rc 0");
                sleep_ms(ms);
            }
            int fd = fd_for(path, false);
            struct flock fl = byte_request(F_UNLCK, offset);
            int rc = fd < 0 ? errno : (fcntl(fd, F_SETLK, &fl) == 0 ? 0 : errno);
            if (verb == "unlock")
                link.send("rc " + std::to_string(rc));
        } else if (verb == "close") {
            cmd.get();
            std::getline(cmd, path);
            auto it = fds.find(path);
            if (it != fds.end()) {
                ::close(it->second);
                fds.erase(it);
            }
            link.send("rc 0");
        } else if (verb == "probe") {
            cmd >> offset >> type;
            cmd.get();
            std::getline(cmd, path);
            int fd = fd_for(path, false);
            struct flock fl = byte_request(lock_type(type), offset);
            // F_GETLK overwrites fl: the type becomes F_UNLCK when the lock could be placed,
            // otherwise fl describes a conflicting lock and its owner. The child's own locks never
            // conflict with its request.
            if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0)
                link.send("err " + std::to_string(errno));
            else if (fl.l_type == F_UNLCK)
                link.send("free");
            else
                link.send(std::string("held ") + (fl.l_type == F_WRLCK ? "W " : "R ") +
                          std::to_string(fl.l_pid));
        } else {
            link.send("err unknown");
        }
    }
    return 0;
}

std::string strip_path(const std::string &p)
{
    // A newline ends a command, so a path with one would reach the child as two commands.
    if (p.find('\n') != std::string::npos)
        throw std::invalid_argument("lock holder paths cannot hold a newline");
    return p;
}

} // namespace

LockHolder::LockHolder() : child_(serve) {}

LockHolder::~LockHolder()
{
    child_.send("exit");
    child_.wait();
}

void LockHolder::send(const std::string &command)
{
    child_.send(command);
}

std::string LockHolder::receive()
{
    std::string line = child_.receive();
    // The child's answers all carry text, so an empty line can only mean that its end of the pipe
    // is gone.
    if (line.empty())
        throw std::runtime_error("lock holder went away");
    return line;
}

std::string LockHolder::call(const std::string &command)
{
    send(command);
    return receive();
}

namespace
{
int rc_of(const std::string &reply)
{
    // "rc 11" yields 11 and "rc 0" means success; an answer of another form, such as "err
    // unknown", throws.
    if (reply.rfind("rc ", 0) != 0)
        throw std::runtime_error("lock holder: unexpected reply " + reply);
    return std::atoi(reply.c_str() + 3);
}
} // namespace

int LockHolder::lock(const std::string &path, int offset, char type)
{
    return rc_of(call("lock " + std::to_string(offset) + " " + type + " " + strip_path(path)));
}

int LockHolder::wait_lock(const std::string &path, int offset, char type)
{
    return rc_of(call("wait " + std::to_string(offset) + " " + type + " " + strip_path(path)));
}

void LockHolder::start_wait_lock(const std::string &path, int offset, char type)
{
    send("wait " + std::to_string(offset) + " " + type + " " + strip_path(path));
}

int LockHolder::wait_reply()
{
    return rc_of(receive());
}

int LockHolder::unlock(const std::string &path, int offset)
{
    return rc_of(call("unlock " + std::to_string(offset) + " " + strip_path(path)));
}

void LockHolder::unlock_after(const std::string &path, int offset, int ms)
{
    // The zero checked here confirms only that the order arrived, not that the byte is free.
    rc_of(call("unlock_after " + std::to_string(ms) + " " + std::to_string(offset) + " " +
               strip_path(path)));
}

void LockHolder::close(const std::string &path)
{
    rc_of(call("close " + strip_path(path)));
}

LockHolder::Probe LockHolder::probe(const std::string &path, int offset, char type)
{
    std::string r = call("probe " + std::to_string(offset) + " " + type + " " + strip_path(path));
    Probe p;
    if (r.rfind("held ", 0) == 0) {
        p.held = true;
        // In "held W 1234" the type is at index 5 and the pid starts at index 7.
        p.type = r[5];
        p.pid = static_cast<pid_t>(std::atol(r.c_str() + 7));
    } else if (r != "free") {
        throw std::runtime_error("lock holder: probe failed: " + r);
    }
    return p;
}

} // namespace kt
