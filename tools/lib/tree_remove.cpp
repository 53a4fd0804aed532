/*
 * Deletes a tree depth first. remove_entries() lists one open directory, unlinks whatever is not a
 * directory and hands each subdirectory to remove_subdir(), which opens and checks it, calls
 * remove_entries() on it and then removes the emptied name. The device number of the top directory
 * goes down with the recursion as its limit. The first failure ends the walk and is passed up with
 * its reason in `*why`; what was removed before it stays removed.
 */
#include "tree_remove.h"

#include "dir_stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kravncat
{

namespace tree_remove
{

namespace
{

// Returns false in every case, so that a caller can set the reason and return in one statement. An
// empty `where` is the top directory, shown as ".".
bool failed(const std::string &where, const std::string &text, std::string *why)
{
    *why = (where.empty() ? std::string(".") : where) + ": " + text;
    return false;
}

bool failed_errno(const std::string &where, int err, std::string *why)
{
    return failed(where, std::strerror(err), why);
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string joined(const std::string &rel, const char *name)
{
    return rel.empty() ? std::string(name) : rel + "/" + name;
}

// A restored directory may carry a mode that forbids listing or removing
// its entries (0555, 0000).  Its owner may change that, through a
// descriptor of the very directory: an O_PATH one when it cannot even be
// opened for reading, whose /proc/self/fd name reaches its inode and no
// other.
int open_for_removal(int parent, const char *name, const struct stat &looked, int *fd)
{
    int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    *fd = openat(parent, name, flags);
    int err = *fd < 0 ? errno : 0;
    // Success leaves here too, as 0; only a refused permission is worth the second attempt.
    if (err != EACCES)
        return err;
    int path_fd = openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd < 0)
        return errno;
    struct stat st;
    std::string proc = "/proc/self/fd/" + std::to_string(path_fd);
    // The identity is compared before the mode is changed, so that a directory swapped in under
    // the name keeps its mode. Only the owner's bits are added: 0555 becomes 0755.
    if (fstat(path_fd, &st) != 0 || !same_file(st, looked) ||
        chmod(proc.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) {
        close(path_fd);
        return EACCES;
    }
    *fd = openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // errno is saved before close(), which may overwrite it.
    err = *fd < 0 ? errno : 0;
    close(path_fd);
    return err;
}

bool remove_entries(int fd, dev_t dev, const std::string &rel, std::string *why);

// The directory `name` of `parent`, as fstatat saw it (`looked`), and
// everything below it.
bool remove_subdir(int parent, const char *name, const struct stat &looked, dev_t dev,
                   const std::string &rel, std::string *why)
{
    if (looked.st_dev != dev)
        return failed(rel, "another file system is mounted here; it is left alone", why);
    int fd = -1;
    if (int err = open_for_removal(parent, name, looked, &fd); err != 0)
        return failed_errno(rel, err, why);
    struct stat st;
    bool same = fstat(fd, &st) == 0 && same_file(st, looked);
    // A directory of mode 0555 opens at the first attempt, yet its entries cannot be unlinked
    // without the owner's write bit.
    if (same && (st.st_mode & S_IRWXU) != S_IRWXU)
        fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    bool ok = same ? remove_entries(fd, dev, rel, why)
                   : failed(rel, "changed while it was being removed", why);
    close(fd);
    // Tried only once everything below has gone, as AT_REMOVEDIR takes only an empty directory.
    // ENOENT means that the name has already disappeared, which is the result wanted.
    if (ok && unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        return failed_errno(rel, errno, why);
    return ok;
}

bool remove_entries(int fd, dev_t dev, const std::string &rel, std::string *why)
{
    DirStream d(open_dir(fd));
    if (!d)
        return failed_errno(rel, errno, why);
    int err = 0;
    while (const dirent *e = next_entry(d.get(), &err)) {
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        std::string sub = joined(rel, name);
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Another process removed the entry after it was listed; the walk goes on.
            if (errno == ENOENT)
                continue;
            return failed_errno(sub, errno, why);
        }
        if (S_ISDIR(st.st_mode)) {
            if (!remove_subdir(fd, name, st, dev, sub, why))
                return false;
        } else if (unlinkat(fd, name, 0) != 0 && errno != ENOENT) {
            return failed_errno(sub, errno, why);
        }
    }
    // The loop ends on a null entry both at the end of the directory and on a read error; `err`
    // tells them apart.
    return err == 0 || failed_errno(rel, err, why);
}

} // namespace

bool remove_below(int fd, std::string *why)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return failed_errno("", errno, why);
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
        fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    return remove_entries(fd, st.st_dev, "", why);
}

bool remove_dir(int parent, const char *name, int fd, std::string *why)
{
    struct stat held;
    struct stat named;
    if (fstat(fd, &held) != 0)
        return failed_errno(name, errno, why);
    // The name must still lead to the directory held at `fd`, or the contents of one directory
    // would be emptied and the name of another removed.
    if (fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named))
        return failed(name, "changed while it was being removed", why);
    // remove_below() names entries relative to `fd`, so the directory's name goes in front: with
    // `name` "work", "a/b: reason" becomes "work/a/b: reason".
    if (!remove_below(fd, why)) {
        *why = std::string(name) + "/" + *why;
        return false;
    }
    // Should the name have been swapped since, what it names now is
    // removed only if it is an empty directory.
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0)
        return failed_errno(name, errno, why);
    return true;
}

} // namespace tree_remove

} // namespace kravncat
