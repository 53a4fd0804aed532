/* The C side of the system-call fault seam: the interposers' state, shared
 * by sys_fault_interpose.c and the C++ interface in sys_fault.h. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The interposed functions, one row each: the enumerator's suffix and the
 * name that sys_name() gives.  The 64-bit and fortified variants of a call
 * count as the call itself.  Adding a call is one row here and its
 * interposer in sys_fault_interpose.c. */
#define KT_SYS_CALLS(X)                                                                            \
    X(OPEN, open)     /* open, open64 */                                                           \
    X(OPENAT, openat) /* openat, openat64 */                                                       \
    X(CLOSE, close)                                                                                \
    X(FOPEN, fopen) /* fopen, fopen64 */                                                           \
    X(FDOPEN, fdopen)                                                                              \
    X(FCNTL, fcntl)     /* fcntl, fcntl64 */                                                       \
    X(FSTAT, fstat)     /* fstat, fstat64 */                                                       \
    X(STAT, stat)       /* stat, stat64 */                                                         \
    X(LSTAT, lstat)     /* lstat, lstat64 */                                                       \
    X(FSTATAT, fstatat) /* fstatat, fstatat64 */                                                   \
    X(ACCESS, access)                                                                              \
    X(FACCESSAT, faccessat)                                                                        \
    X(READLINK, readlink)                                                                          \
    X(READLINKAT, readlinkat)                                                                      \
    X(UNLINK, unlink)                                                                              \
    X(UNLINKAT, unlinkat)                                                                          \
    X(MKDIR, mkdir)                                                                                \
    X(OPENDIR, opendir)                                                                            \
    X(FDOPENDIR, fdopendir)                                                                        \
    X(READDIR, readdir) /* readdir, readdir64 */                                                   \
    X(CLOSEDIR, closedir)                                                                          \
    X(FGETS, fgets)                                                                                \
    X(GETLINE, getline) /* getline, getdelim */                                                    \
    X(FFLUSH, fflush)                                                                              \
    X(FCLOSE, fclose)                                                                              \
    X(FTRUNCATE, ftruncate) /* ftruncate, ftruncate64 */                                           \
    X(FCHMOD, fchmod)

enum kt_sys_fn {
#define KT_SYS_ENUMERATOR(upper, lower) KT_SYS_##upper,
    KT_SYS_CALLS(KT_SYS_ENUMERATOR)
#undef KT_SYS_ENUMERATOR
        KT_SYS_COUNT
};

#define KT_SYS_MAX_RULES 8
#define KT_SYS_PATH_FILTER 256

/* Forgets every rule and count; the seam is disarmed. */
void kt_sys_reset(void);
/* Adds a rule while disarmed: calls nth .. nth+times-1 (times < 0: all from
 * nth on) of `fn` that match `path_has` (a substring of the path argument;
 * null or "" matches any) and `cmd` (fcntl's command; -1 any) fail with
 * `err`.  Returns the rule's index, or -1 when the table is full. */
int kt_sys_add_rule(enum kt_sys_fn fn, int err, long nth, long times, const char *path_has,
                    int cmd);
/* Starts counting and failing, in every thread or only in the caller's. */
void kt_sys_arm(int this_thread_only);
void kt_sys_disarm(void);
long kt_sys_calls_of(enum kt_sys_fn fn);
long kt_sys_rule_seen(int rule);
long kt_sys_rule_failed(int rule);
/* Calls made on this thread while the count is above zero are the test's
 * own: neither counted nor failed. */
void kt_sys_suspend(int delta);

#ifdef __cplusplus
}
#endif
