/* The C-library functions the library calls, defined in the test
 * executable so that the library's calls land here first.  Each forwards to
 * the next definition (the C library's, or a sanitizer's interceptor in
 * front of it) unless a rule armed by sys_fault.cpp says to fail it.
 *
 * Written in C: these definitions must match the C library's declarations
 * exactly, their noexcept clauses included, and need no name mangling.
 * Nothing here allocates, so the allocation interposer and these never
 * call each other. */
#define _GNU_SOURCE
#include "sys_fault_c.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct kt_sys_rule {
    enum kt_sys_fn fn;
    int err;
    long nth;
    long times;
    int cmd;
    char path_has[KT_SYS_PATH_FILTER];
    atomic_long seen;
    atomic_long failed;
};

/* Rules are written only while disarmed; arming publishes them. */
static struct kt_sys_rule rules[KT_SYS_MAX_RULES];
static atomic_int rule_count;
static atomic_bool armed;
static atomic_bool one_thread;
static pthread_t arming_thread;
static atomic_long calls[KT_SYS_COUNT];

static _Thread_local int suspended;
static atomic_bool in_child;

void kt_sys_suspend(int delta)
{
    suspended += delta;
}

void kt_sys_reset(void)
{
    atomic_store(&armed, 0);
    atomic_store(&rule_count, 0);
    for (int i = 0; i < KT_SYS_COUNT; i++)
        atomic_store(&calls[i], 0);
}

int kt_sys_add_rule(enum kt_sys_fn fn, int err, long nth, long times, const char *path_has, int cmd)
{
    int i = atomic_load(&rule_count);
    if (i >= KT_SYS_MAX_RULES)
        return -1;
    struct kt_sys_rule *r = &rules[i];
    r->fn = fn;
    r->err = err;
    r->nth = nth;
    r->times = times;
    r->cmd = cmd;
    r->path_has[0] = '\0';
    if (path_has != NULL) {
        strncpy(r->path_has, path_has, sizeof r->path_has - 1);
        r->path_has[sizeof r->path_has - 1] = '\0';
    }
    atomic_store(&r->seen, 0);
    atomic_store(&r->failed, 0);
    atomic_store(&rule_count, i + 1);
    return i;
}

void kt_sys_arm(int this_thread_only)
{
    arming_thread = pthread_self();
    atomic_store(&one_thread, this_thread_only != 0);
    atomic_store_explicit(&armed, 1, memory_order_release);
}

void kt_sys_disarm(void)
{
    atomic_store(&armed, 0);
}

long kt_sys_calls_of(enum kt_sys_fn fn)
{
    return atomic_load(&calls[fn]);
}

long kt_sys_rule_seen(int rule)
{
    return rule >= 0 && rule < KT_SYS_MAX_RULES ? atomic_load(&rules[rule].seen) : 0;
}

long kt_sys_rule_failed(int rule)
{
    return rule >= 0 && rule < KT_SYS_MAX_RULES ? atomic_load(&rules[rule].failed) : 0;
}

static void mark_child(void)
{
    atomic_store(&in_child, 1);
}

__attribute__((constructor)) static void register_fork_handler(void)
{
    /* A forked child (a lock holder, a probe) is another process: the
     * faults belong to the test's own process only. */
    pthread_atfork(NULL, NULL, mark_child);
}

static void *real_fn(const char *name, void *_Atomic *slot)
{
    void *fn = atomic_load(slot);
    if (fn == NULL) {
        fn = dlsym(RTLD_NEXT, name);
        atomic_store(slot, fn);
    }
    return fn;
}

/* The next definition of `name`, typed by the C library's declaration. */
#define REAL(name)                                                                                 \
    static void *_Atomic slot_##name;                                                              \
    __typeof__(&name) real = (__typeof__(&name))real_fn(#name, &slot_##name)

static int path_matches(const struct kt_sys_rule *r, const char *path)
{
    if (r->path_has[0] == '\0')
        return 1;
    return path != NULL && strstr(path, r->path_has) != NULL;
}

/* Counts the call and tells whether it is to fail; sets errno when so. */
static int should_fail(enum kt_sys_fn fn, const char *path, int cmd)
{
    if (suspended != 0 || atomic_load(&in_child))
        return 0;
    if (!atomic_load_explicit(&armed, memory_order_acquire))
        return 0;
    if (atomic_load(&one_thread) && !pthread_equal(pthread_self(), arming_thread))
        return 0;
    atomic_fetch_add(&calls[fn], 1);
    int n = atomic_load(&rule_count);
    for (int i = 0; i < n; i++) {
        struct kt_sys_rule *r = &rules[i];
        if (r->fn != fn || (r->cmd != -1 && r->cmd != cmd) || !path_matches(r, path))
            continue;
        long seen = atomic_fetch_add(&r->seen, 1) + 1;
        if (seen >= r->nth && (r->times < 0 || seen < r->nth + r->times)) {
            atomic_fetch_add(&r->failed, 1);
            errno = r->err;
            return 1;
        }
    }
    return 0;
}

static mode_t open_mode(int flags, va_list ap)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return (mode_t)va_arg(ap, int);
    return 0;
}

int open(const char *path, int flags, ...)
{
    REAL(open);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    if (should_fail(KT_SYS_OPEN, path, -1))
        return -1;
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    REAL(open64);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    if (should_fail(KT_SYS_OPEN, path, -1))
        return -1;
    return real(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    REAL(openat);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    if (should_fail(KT_SYS_OPENAT, path, -1))
        return -1;
    return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    REAL(openat64);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    if (should_fail(KT_SYS_OPENAT, path, -1))
        return -1;
    return real(dirfd, path, flags, mode);
}

/* A build that fortifies its sources (as the package build does) turns an
 * open whose flags are not a constant into these instead of open: the
 * seam must see those opens too, or it silently injects nothing. */
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);

int __open_2(const char *path, int flags)
{
    REAL(__open_2);
    if (should_fail(KT_SYS_OPEN, path, -1))
        return -1;
    return real(path, flags);
}

int __open64_2(const char *path, int flags)
{
    REAL(__open64_2);
    if (should_fail(KT_SYS_OPEN, path, -1))
        return -1;
    return real(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    REAL(__openat_2);
    if (should_fail(KT_SYS_OPENAT, path, -1))
        return -1;
    return real(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    REAL(__openat64_2);
    if (should_fail(KT_SYS_OPENAT, path, -1))
        return -1;
    return real(dirfd, path, flags);
}

int close(int fd)
{
    REAL(close);
    int fail = should_fail(KT_SYS_CLOSE, NULL, -1);
    int err = errno;
    /* As on Linux, the descriptor is gone even when close reports an error. */
    int rc = real(fd);
    if (fail) {
        errno = err;
        return -1;
    }
    return rc;
}

FILE *fopen(const char *path, const char *mode)
{
    REAL(fopen);
    if (should_fail(KT_SYS_FOPEN, path, -1))
        return NULL;
    return real(path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    REAL(fopen64);
    if (should_fail(KT_SYS_FOPEN, path, -1))
        return NULL;
    return real(path, mode);
}

FILE *fdopen(int fd, const char *mode)
{
    REAL(fdopen);
    if (should_fail(KT_SYS_FDOPEN, NULL, -1))
        return NULL;
    return real(fd, mode);
}

static int fcntl_forward(int (*real)(int, int, ...), int fd, int cmd, va_list ap)
{
    /* Every command the library uses takes one argument or none; a
     * pointer-sized read covers both int and pointer arguments. */
    void *arg = va_arg(ap, void *);
    if (should_fail(KT_SYS_FCNTL, NULL, cmd))
        return -1;
    return real(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...)
{
    REAL(fcntl);
    va_list ap;
    va_start(ap, cmd);
    int rc = fcntl_forward(real, fd, cmd, ap);
    va_end(ap);
    return rc;
}

int fcntl64(int fd, int cmd, ...)
{
    REAL(fcntl64);
    va_list ap;
    va_start(ap, cmd);
    int rc = fcntl_forward(real, fd, cmd, ap);
    va_end(ap);
    return rc;
}

int fstat(int fd, struct stat *st)
{
    REAL(fstat);
    if (should_fail(KT_SYS_FSTAT, NULL, -1))
        return -1;
    return real(fd, st);
}

int fstat64(int fd, struct stat64 *st)
{
    REAL(fstat64);
    if (should_fail(KT_SYS_FSTAT, NULL, -1))
        return -1;
    return real(fd, st);
}

int stat(const char *path, struct stat *st)
{
    REAL(stat);
    if (should_fail(KT_SYS_STAT, path, -1))
        return -1;
    return real(path, st);
}

int stat64(const char *path, struct stat64 *st)
{
    REAL(stat64);
    if (should_fail(KT_SYS_STAT, path, -1))
        return -1;
    return real(path, st);
}

int lstat(const char *path, struct stat *st)
{
    REAL(lstat);
    if (should_fail(KT_SYS_LSTAT, path, -1))
        return -1;
    return real(path, st);
}

int lstat64(const char *path, struct stat64 *st)
{
    REAL(lstat64);
    if (should_fail(KT_SYS_LSTAT, path, -1))
        return -1;
    return real(path, st);
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    REAL(fstatat);
    if (should_fail(KT_SYS_FSTATAT, path, -1))
        return -1;
    return real(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    REAL(fstatat64);
    if (should_fail(KT_SYS_FSTATAT, path, -1))
        return -1;
    return real(dirfd, path, st, flags);
}

int access(const char *path, int how)
{
    REAL(access);
    if (should_fail(KT_SYS_ACCESS, path, -1))
        return -1;
    return real(path, how);
}

int faccessat(int dirfd, const char *path, int how, int flags)
{
    REAL(faccessat);
    if (should_fail(KT_SYS_FACCESSAT, path, -1))
        return -1;
    return real(dirfd, path, how, flags);
}

ssize_t readlink(const char *path, char *buf, size_t size)
{
    REAL(readlink);
    if (should_fail(KT_SYS_READLINK, path, -1))
        return -1;
    return real(path, buf, size);
}

ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size)
{
    REAL(readlinkat);
    if (should_fail(KT_SYS_READLINKAT, path, -1))
        return -1;
    return real(dirfd, path, buf, size);
}

int unlink(const char *path)
{
    REAL(unlink);
    if (should_fail(KT_SYS_UNLINK, path, -1))
        return -1;
    return real(path);
}

int unlinkat(int dirfd, const char *path, int flags)
{
    REAL(unlinkat);
    if (should_fail(KT_SYS_UNLINKAT, path, -1))
        return -1;
    return real(dirfd, path, flags);
}

int mkdir(const char *path, mode_t mode)
{
    REAL(mkdir);
    if (should_fail(KT_SYS_MKDIR, path, -1))
        return -1;
    return real(path, mode);
}

DIR *opendir(const char *path)
{
    REAL(opendir);
    if (should_fail(KT_SYS_OPENDIR, path, -1))
        return NULL;
    return real(path);
}

DIR *fdopendir(int fd)
{
    REAL(fdopendir);
    if (should_fail(KT_SYS_FDOPENDIR, NULL, -1))
        return NULL;
    return real(fd);
}

struct dirent *readdir(DIR *dir)
{
    REAL(readdir);
    if (should_fail(KT_SYS_READDIR, NULL, -1))
        return NULL;
    return real(dir);
}

struct dirent64 *readdir64(DIR *dir)
{
    REAL(readdir64);
    if (should_fail(KT_SYS_READDIR, NULL, -1))
        return NULL;
    return real(dir);
}

int closedir(DIR *dir)
{
    REAL(closedir);
    int fail = should_fail(KT_SYS_CLOSEDIR, NULL, -1);
    int err = errno;
    int rc = real(dir); /* the listing is freed whatever is reported */
    if (fail) {
        errno = err;
        return -1;
    }
    return rc;
}

/* A failed read leaves the stream's error indicator set, so that ferror()
 * afterwards tells a read error from the end of the file.  A write to a
 * stream not open for writing fails and sets that indicator (EBADF) without
 * touching what the stream has buffered, so the lines behind the failure
 * stay readable as they do after a real read error.  A stream open for
 * writing as well would take the byte: there the C library's own flag is
 * set. */
static void set_read_error(FILE *stream)
{
    int err = errno;
    if (__fwritable(stream) == 0) {
        (void)fputc('\0', stream);
    } else {
#ifdef _IO_ERR_SEEN
        flockfile(stream);
        stream->_flags |= _IO_ERR_SEEN;
        funlockfile(stream);
#endif
    }
    errno = err;
}

char *fgets(char *buf, int size, FILE *stream)
{
    REAL(fgets);
    if (should_fail(KT_SYS_FGETS, NULL, -1)) {
        set_read_error(stream);
        return NULL;
    }
    return real(buf, size, stream);
}

ssize_t getline(char **line, size_t *cap, FILE *stream)
{
    REAL(getline);
    if (should_fail(KT_SYS_GETLINE, NULL, -1)) {
        set_read_error(stream);
        return -1;
    }
    return real(line, cap, stream);
}

ssize_t getdelim(char **line, size_t *cap, int delim, FILE *stream)
{
    REAL(getdelim);
    if (should_fail(KT_SYS_GETLINE, NULL, -1)) {
        set_read_error(stream);
        return -1;
    }
    return real(line, cap, delim, stream);
}

/* With optimisation the C library's header turns getline into a call of
 * __getdelim, so that is the name an optimised caller's getline reaches. */
ssize_t __getdelim(char **line, size_t *cap, int delim, FILE *stream)
{
    REAL(__getdelim);
    if (should_fail(KT_SYS_GETLINE, NULL, -1)) {
        set_read_error(stream);
        return -1;
    }
    return real(line, cap, delim, stream);
}

int fflush(FILE *stream)
{
    REAL(fflush);
    if (stream != NULL && should_fail(KT_SYS_FFLUSH, NULL, -1)) {
        /* A write that cannot land: what was buffered is lost, as it is
         * when the device is full. */
        int err = errno;
        __fpurge(stream);
        errno = err;
        return EOF;
    }
    return real(stream);
}

int fclose(FILE *stream)
{
    REAL(fclose);
    if (should_fail(KT_SYS_FCLOSE, NULL, -1)) {
        /* The stream is gone whatever fclose reports; its buffer is lost. */
        int err = errno;
        __fpurge(stream);
        real(stream);
        errno = err;
        return EOF;
    }
    return real(stream);
}

int ftruncate(int fd, off_t length)
{
    REAL(ftruncate);
    if (should_fail(KT_SYS_FTRUNCATE, NULL, -1))
        return -1;
    return real(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    REAL(ftruncate64);
    if (should_fail(KT_SYS_FTRUNCATE, NULL, -1))
        return -1;
    return real(fd, length);
}

int fchmod(int fd, mode_t mode)
{
    REAL(fchmod);
    if (should_fail(KT_SYS_FCHMOD, NULL, -1))
        return -1;
    return real(fd, mode);
}
