/* The C side of the system-call fault seam: the interposers' state, shared
 * by sys_fault_interpose.c and the C++ interface in sys_fault.h. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* One entry per interposed function; the 64-bit and fortified variants of a
 * call count as the call itself. */
enum kt_sys_fn {
    KT_SYS_OPEN,
    KT_SYS_OPENAT,
    KT_SYS_CLOSE,
    KT_SYS_FOPEN,
    KT_SYS_FDOPEN,
    KT_SYS_FCNTL,
    KT_SYS_FSTAT,
    KT_SYS_STAT,
    KT_SYS_LSTAT,
    KT_SYS_FSTATAT,
    KT_SYS_ACCESS,
    KT_SYS_FACCESSAT,
    KT_SYS_READLINK,
    KT_SYS_READLINKAT,
    KT_SYS_UNLINK,
    KT_SYS_MKDIR,
    KT_SYS_OPENDIR,
    KT_SYS_FDOPENDIR,
    KT_SYS_READDIR,
    KT_SYS_CLOSEDIR,
    KT_SYS_FGETS,
    KT_SYS_GETLINE,
    KT_SYS_FFLUSH,
    KT_SYS_FCLOSE,
    KT_SYS_FTRUNCATE,
    KT_SYS_FCHMOD,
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
