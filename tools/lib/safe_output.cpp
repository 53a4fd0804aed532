#include "safe_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kravncat
{

namespace
{

std::string dir_of(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name beside FILE that no other run picks: ".FILE.XXXXXX".
std::string hidden_template(const std::string &dir, const std::string &path)
{
    return dir + "/." + base_of(path) + ".XXXXXX";
}

int sync_dir(const std::string &dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    // Some file systems cannot sync a directory; the rename is then as
    // durable as they make it.
    return err == EINVAL || err == EROFS ? 0 : err;
}

} // namespace

SafeOutput::~SafeOutput()
{
    discard();
}

int SafeOutput::fail(const char *step, int err)
{
    error_ = std::string(step) + ": " + std::strerror(err);
    return err;
}

void SafeOutput::discard()
{
    if (stdout_ || fd_ < 0)
        return;
    close(fd_);
    fd_ = -1;
    if (stream_)
        return;
    if (!temp_.empty() && !committed_)
        unlink(temp_.c_str());
}

// A device or a pipe, opened for writing as it is; what was opened must
// still be one.
int SafeOutput::open_stream(const std::string &path)
{
    stream_ = true;
    fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0)
        return fail("cannot open the device or pipe", errno);
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return fail("cannot open the device or pipe", errno);
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return fail("it was replaced while it was opened", EAGAIN);
    if (isatty(fd_) == 1)
        return fail("is a terminal", ENOTTY);
    return 0;
}

int SafeOutput::open(const std::string &path)
{
    if (path == "-") {
        stdout_ = true;
        stream_ = true;
        fd_ = STDOUT_FILENO;
        if (isatty(fd_) == 1)
            return fail("standard output is a terminal", ENOTTY);
        return 0;
    }
    path_ = path;
    dir_ = dir_of(path);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail("cannot replace a directory", EISDIR);
    struct stat named;
    if (lstat(path.c_str(), &named) == 0) {
        bool special = !S_ISREG(named.st_mode) && !S_ISLNK(named.st_mode);
        if (special)
            return open_stream(path);
        if (S_ISLNK(named.st_mode) && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return fail("is a link to a device or pipe; give the device itself", ENOTSUP);
    }
    // The archive holds the whole catalog: for its owner's eyes only.
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0)
        return 0;
    int err = errno;
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL)
        return fail("cannot create a file in its directory", err);
    std::string name = hidden_template(dir_, path);
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0)
        return fail("cannot create a file in its directory", errno);
    temp_ = name;
    return 0;
}

// Links the unnamed file as `name`, through /proc (a link from the
// descriptor itself wants a capability).  0 or the errno.
int SafeOutput::link_as(const std::string &name)
{
    std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    return linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                          : errno;
}

// Gives the unnamed file a hidden name beside FILE.  No placeholder file
// is created first: a run killed between creating and removing one would
// leave it behind.
int SafeOutput::link_unnamed(std::string *name)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int tries = 0; tries < 100; tries++) {
        std::string candidate = hidden_template(dir_, path_);
        unsigned char noise[6] = {};
        if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise))
            return errno != 0 ? errno : EIO;
        for (std::size_t i = 0; i < sizeof noise; i++)
            candidate[candidate.size() - sizeof noise + i] =
                kLetters[noise[i] % (sizeof kLetters - 1)];
        int err = link_as(candidate);
        if (err == 0) {
            *name = candidate;
            return 0;
        }
        if (err != EEXIST)
            return err;
    }
    return EEXIST;
}

int SafeOutput::commit()
{
    if (stdout_)
        return 0;
    if (stream_) {
        // A pipe or a terminal cannot be synced; a tape or a disk can.
        if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
            return fail("cannot sync it", errno);
        committed_ = true;
        int fd = fd_;
        fd_ = -1;
        return close(fd) == 0 ? 0 : fail("cannot close it", errno);
    }
    if (fsync(fd_) != 0)
        return fail("cannot sync the file", errno);
    // A FILE that is not there yet gets its name in one step, so that a
    // run killed at any moment leaves no archive or the whole one.  Only
    // a FILE being replaced goes through a hidden name and a rename.
    bool in_place = false;
    if (temp_.empty()) {
        int err = link_as(path_);
        in_place = err == 0;
        if (err == EEXIST)
            err = link_unnamed(&temp_);
        if (err != 0)
            return fail("cannot name the file", err);
    }
    if (!in_place && rename(temp_.c_str(), path_.c_str()) != 0)
        return fail("cannot rename the file into place", errno);
    committed_ = true;
    int fd = fd_;
    fd_ = -1;
    int err = close(fd) == 0 ? 0 : errno;
    const char *step = "cannot close the file";
    if (err == 0) {
        err = sync_dir(dir_);
        step = "cannot sync its directory";
    }
    // A run that reports a failure leaves no archive behind, even a whole
    // one whose name may not survive a crash.
    if (err != 0)
        unlink(path_.c_str());
    return err == 0 ? 0 : fail(step, err);
}

} // namespace kravncat
