#include "dir_stream.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kravncat
{

DirStream open_dir(const std::string &path)
{
    return DirStream(opendir(path.c_str()));
}

DirStream open_dir(int fd)
{
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return nullptr;
    DirStream d(fdopendir(own));
    if (!d) {
        int err = errno;
        close(own);
        errno = err;
        return d;
    }
    // A duplicate shares the caller's offset, which an earlier stream of
    // the same descriptor left at the end.
    rewinddir(d.get());
    return d;
}

// readdir tells its end from a failure only through errno, which it leaves
// alone at the end: cleared first, read at once.
const dirent *next_entry(DIR *d, int *err)
{
    errno = 0;
    const dirent *e = readdir(d);
    int read_err = e == nullptr ? errno : 0;
    if (err != nullptr)
        *err = read_err;
    return e;
}

} // namespace kravncat
