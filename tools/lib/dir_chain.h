// A walk down a tree that other users may change while it is read, one
// directory descriptor per level.
//
// A walk by path names is only as safe as every directory on the path: a
// directory replaced by a symbolic link between its lstat and its opendir,
// or an ancestor replaced while its children are read, sends a walk by
// name into another tree, which a walk run as root then reads under the
// names of this one.  So each directory is opened relative to its parent's
// descriptor (openat with O_NOFOLLOW and O_DIRECTORY) and kept only when
// its fstat is the directory its parent's listing examined (same device
// and inode); everything below it is then reached through that
// descriptor, never through the path again.
//
// A deep tree must not spend a descriptor per level: the walk keeps the
// start and the deepest levels open, closes the others, and opens a closed
// one again by name from the nearest open ancestor, each step checked
// against the identity it had, so that what comes back is the directory
// left or nothing.
#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kravncat
{

class DirChain
{
public:
    enum class Step {
        ok,
        vanished, // no such entry any more
        changed,  // something else stands at the name: a link, a file, another directory
        error     // a failure to open or examine: error() is its errno
    };

    // Keeps at most `open_levels` descriptors open (at least 2).
    explicit DirChain(std::size_t open_levels = 16);
    ~DirChain();
    DirChain(const DirChain &) = delete;
    DirChain &operator=(const DirChain &) = delete;

    // Starts again at the directory `path`, which lstat said is `st`; the
    // path is resolved as given except its last component, which is never
    // followed.
    Step start(const std::string &path, const struct stat &st);
    // Goes down to the entry `name` of the directory at work, which
    // fstatat(AT_SYMLINK_NOFOLLOW) said is `st`.  Nothing changes unless
    // this returns ok.
    Step enter(const std::string &name, const struct stat &st);
    // Back up to the parent of the directory at work.
    void leave();
    // Back up until `depth` levels are left (0: none).
    void leave_to(std::size_t depth);

    // The descriptor of the directory at work, opened again when it was
    // closed to spare descriptors; -1 when it can no longer be reached
    // (lost() tells why: changed, vanished, or error with error()).
    int fd();
    Step lost() const { return lost_; }
    int error() const { return err_; }
    // The stat of the directory at work, taken from its descriptor.
    const struct stat &stat() const { return levels_.back().st; }
    std::size_t depth() const { return levels_.size(); }
    // Descriptors held now.
    std::size_t open_count() const { return open_; }

private:
    struct Level {
        std::string name; // in its parent; the whole path for the start
        struct stat st;
        int fd = -1;
    };

    Step open_level(int parent, Level &level);
    void close_level(Level &level);
    void spare();

    std::vector<Level> levels_;
    std::size_t max_open_;
    std::size_t open_ = 0;
    Step lost_ = Step::ok;
    int err_ = 0;
};

} // namespace kravncat
