/* A process that cannot look, for the tool run as a process: preloaded
 * (LD_PRELOAD) into it, this fails every open and opendir of a path that
 * begins with KT_OPEN_FAIL_PREFIX with the errno that KT_OPEN_ERRNO gives
 * by number, as a process out of descriptors (EMFILE) or memory (ENOMEM)
 * would see it, while the loader and every other path still open.  The
 * test-side system-call seam does not reach a separate process; this
 * does, and it is built for the tests only. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

static int forced(const char *path)
{
    const char *prefix = getenv("KT_OPEN_FAIL_PREFIX");
    const char *err = getenv("KT_OPEN_ERRNO");
    if (prefix == NULL || err == NULL || path == NULL || strncmp(path, prefix, strlen(prefix)) != 0)
        return 0;
    errno = atoi(err);
    return 1;
}

static mode_t mode_of(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_LIKE(name)                                                                            \
    int name(const char *path, int flags, ...)                                                     \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode_t mode = mode_of(flags, ap);                                                          \
        va_end(ap);                                                                                \
        if (forced(path))                                                                          \
            return -1;                                                                             \
        int (*real)(const char *, int, ...) =                                                      \
            (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name);                              \
        return real(path, flags, mode);                                                            \
    }

#define OPENAT_LIKE(name)                                                                          \
    int name(int dirfd, const char *path, int flags, ...)                                          \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode_t mode = mode_of(flags, ap);                                                          \
        va_end(ap);                                                                                \
        if (forced(path))                                                                          \
            return -1;                                                                             \
        int (*real)(int, const char *, int, ...) =                                                 \
            (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name);                         \
        return real(dirfd, path, flags, mode);                                                     \
    }

OPEN_LIKE(open)
OPEN_LIKE(open64)
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

DIR *opendir(const char *path)
{
    if (forced(path))
        return NULL;
    DIR *(*real)(const char *) = (DIR * (*)(const char *)) dlsym(RTLD_NEXT, "opendir");
    return real(path);
}
