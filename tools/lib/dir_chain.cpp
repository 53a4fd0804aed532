#include "dir_chain.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kravncat
{

namespace
{

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

DirChain::DirChain(std::size_t open_levels) : max_open_(open_levels < 2 ? 2 : open_levels) {}

DirChain::~DirChain()
{
    leave_to(0);
}

void DirChain::close_level(Level &level)
{
    if (level.fd < 0)
        return;
    ::close(level.fd);
    level.fd = -1;
    open_--;
}

// Opens `level` in the directory `parent` and keeps it only when it is
// the directory `level.st` describes; its stat is then the descriptor's.
DirChain::Step DirChain::open_level(int parent, Level &level)
{
    int fd = openat(parent, level.name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT)
            return Step::vanished;
        // A link (ELOOP) or a file (ENOTDIR) in the directory's place.
        if (err == ELOOP || err == ENOTDIR)
            return Step::changed;
        err_ = err;
        return Step::error;
    }
    struct stat got;
    if (fstat(fd, &got) != 0) {
        err_ = errno;
        ::close(fd);
        return Step::error;
    }
    if (!same_file(got, level.st)) {
        ::close(fd);
        return Step::changed;
    }
    level.st = got;
    level.fd = fd;
    open_++;
    return Step::ok;
}

// Closes the shallowest open levels but the start and the one at work
// until the budget holds.
void DirChain::spare()
{
    for (std::size_t i = 1; open_ > max_open_ && i + 1 < levels_.size(); i++)
        close_level(levels_[i]);
}

DirChain::Step DirChain::start(const std::string &path, const struct stat &st)
{
    leave_to(0);
    lost_ = Step::ok;
    Level level{path, st};
    Step s = open_level(AT_FDCWD, level);
    if (s == Step::ok)
        levels_.push_back(std::move(level));
    return s;
}

DirChain::Step DirChain::enter(const std::string &name, const struct stat &st)
{
    int parent = fd();
    if (parent < 0)
        return lost_;
    Level level{name, st};
    Step s = open_level(parent, level);
    if (s != Step::ok)
        return s;
    levels_.push_back(std::move(level));
    spare();
    return Step::ok;
}

void DirChain::leave()
{
    if (levels_.empty())
        return;
    close_level(levels_.back());
    levels_.pop_back();
    lost_ = Step::ok;
}

void DirChain::leave_to(std::size_t depth)
{
    while (levels_.size() > depth)
        leave();
}

int DirChain::fd()
{
    if (levels_.empty()) {
        lost_ = Step::vanished;
        return -1;
    }
    if (levels_.back().fd >= 0)
        return levels_.back().fd;
    // The start is never closed, so an open ancestor is always there.
    std::size_t from = levels_.size() - 1;
    while (levels_[from].fd < 0)
        from--;
    for (std::size_t i = from + 1; i < levels_.size(); i++) {
        Step s = open_level(levels_[i - 1].fd, levels_[i]);
        if (s != Step::ok) {
            lost_ = s;
            return -1;
        }
        spare();
    }
    return levels_.back().fd;
}

} // namespace kravncat
