/* A file system that cannot lock, for the tool run as a process: preloaded
 * (LD_PRELOAD) into it, this fails every record lock call (F_SETLK,
 * F_SETLKW, F_GETLK and their OFD forms) with the errno that the
 * environment variable KT_LOCK_ERRNO gives by number, as a network file
 * system without its lock service answers ENOLCK.  Other fcntl commands
 * pass.  The test-side system-call seam does not reach a separate process;
 * this does, and it is built for the tests only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>

typedef int (*fcntl_fn)(int, int, ...);

static int is_lock_command(int cmd)
{
    return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK ||
           cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
}

static int forced_errno(void)
{
    const char *text = getenv("KT_LOCK_ERRNO");
    return text != NULL ? atoi(text) : 0;
}

static int forward(const char *name, int fd, int cmd, void *arg)
{
    fcntl_fn real = (fcntl_fn)dlsym(RTLD_NEXT, name);
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, cmd, arg);
}

static int lock_or_forward(const char *name, int fd, int cmd, void *arg)
{
    int err = forced_errno();
    if (err > 0 && is_lock_command(cmd)) {
        errno = err;
        return -1;
    }
    return forward(name, fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return lock_or_forward("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return lock_or_forward("fcntl64", fd, cmd, arg);
}
