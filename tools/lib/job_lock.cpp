// The job's lock.
//
// The catalog's locks are record locks (F_SETLK) of the process that took
// them: they go when the tool ends, however it ends, and a child inherits
// none of them.  A job that must never run without the lock therefore
// cannot work under the tool's record lock: a SIGKILL of the tool, or the
// OOM killer, would free the lock while the job still writes.  Locks of an
// open file description (F_OFD_SETLK, Linux) belong to the description
// instead, which the job inherits with its descriptor: such a lock lasts
// until the last process that has the description open closes it, or
// until it is unlocked.  They meet the catalog's record locks on the same
// byte both ways, so the catalog's readers and writers and the job still
// exclude each other.
//
// The tool takes the lock as every catalog client does, through the
// library (its waits, its lock files' rules, its image open under the
// directory lock), and then hands it over to a description of its own.
// The kernel makes an open file description lock conflict with the record
// locks of the same process too, so an exclusive lock cannot simply be
// taken a second time.  The handover goes:
//
//   1. a new description of the same file (/proc/self/fd/N: the very
//      inode, whatever its name now names);
//   2. exclusive only: the record lock turned into a read lock in place,
//      which no writer can pass;
//   3. a read lock of the description beside it, which the process's own
//      read lock lets through;
//   4. the record lock released;
//   5. exclusive only: the description's read lock turned into a write
//      lock, waiting for any reader that came in since step 2.
//
// No writer ever holds the byte between the library's lock and the job's,
// and nobody else either for a shared lock.
#include "job_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kravncat
{

namespace job_lock
{

namespace
{

int set_lock(int fd, int cmd, short type)
{
    struct flock req = {};
    req.l_type = type;
    req.l_whence = SEEK_SET;
    req.l_start = 0;
    req.l_len = 1;
    return fcntl(fd, cmd, &req) == 0 ? 0 : errno;
}

// A new open file description of the file open on `fd`, on a descriptor
// above standard error, close-on-exec; -1 with errno.
int reopen(int fd, bool for_writing)
{
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int flags = (for_writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
    int fresh = open(self.c_str(), flags);
    if (fresh < 0)
        return -1;
    struct stat held = {};
    struct stat got = {};
    if (fstat(fd, &held) != 0 || fstat(fresh, &got) != 0 || held.st_dev != got.st_dev ||
        held.st_ino != got.st_ino) {
        close(fresh);
        errno = ESTALE;
        return -1;
    }
    if (fresh > STDERR_FILENO)
        return fresh;
    // A caller started with standard input, output or error closed: those
    // numbers belong to the job's own streams.
    int moved = fcntl(fresh, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int err = errno;
    close(fresh);
    errno = err;
    return moved;
}

} // namespace

JobLock::~JobLock()
{
    release();
}

int JobLock::take_over(int held_fd, bool exclusive, Readers readers)
{
    int fd = reopen(held_fd, exclusive);
    int err = fd < 0 ? errno : 0;
    if (err == 0 && exclusive)
        err = set_lock(held_fd, F_SETLK, F_RDLCK);
    if (err == 0)
        err = set_lock(fd, F_OFD_SETLK, F_RDLCK);
    (void)set_lock(held_fd, F_SETLK, F_UNLCK);
    if (err == 0 && exclusive) {
        err = set_lock(fd, F_OFD_SETLK, F_WRLCK);
        if (err == EAGAIN && readers == Readers::wait)
            err = set_lock(fd, F_OFD_SETLKW, F_WRLCK);
    }
    if (err != 0) {
        if (fd >= 0)
            close(fd);
        errno = err;
        return err;
    }
    fd_ = fd;
    return 0;
}

void JobLock::release()
{
    if (fd_ < 0)
        return;
    (void)set_lock(fd_, F_OFD_SETLK, F_UNLCK);
    close(fd_);
    fd_ = -1;
}

} // namespace job_lock

} // namespace kravncat
