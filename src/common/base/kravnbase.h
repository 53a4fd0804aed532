/*
 * kravnbase: the small base layer under the catalog library.
 *
 * Logging through a host callback, bounded string functions, directory
 * listing, a few time and file-system helpers, status texts, touch files
 * and the master configuration.  Every function here is plain C and never
 * throws; failures are reported by return value as documented below.
 */
#ifndef KRAVNBASE_H
#define KRAVNBASE_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KRAVN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
/* The base layer is built with hidden visibility; this marks its exports. */
#define KRAVNBASE_API __attribute__((visibility("default")))
#else
#define KRAVN_PRINTF(fmt, args)
#define KRAVNBASE_API
#endif

/* ---- logging --------------------------------------------------------- */

#ifndef KRAVN_LOG_CALLBACK_FN_DEFINED
#define KRAVN_LOG_CALLBACK_FN_DEFINED
/* Receives every log line: its level, the reporting operation's name and
 * the finished message.  Both strings live only for the call. */
typedef void (*log_callback_fn)(int level, const char *context, const char *message, void *arg);
#endif

/* Routes every later line to `callback` (with `arg`); a null callback
 * restores the default sink, one line per call on standard error.
 * Returns 0. */
KRAVNBASE_API int log_set_callback(log_callback_fn callback, void *arg);

/* Formats with the whole printf grammar, at any length, and writes one line. */
KRAVNBASE_API void logmsgf(int level, const char *context, const char *fmt, ...) KRAVN_PRINTF(3, 4);

/* Writes the finished `message` as one line.  Note the argument order:
 * the context comes last. */
KRAVNBASE_API void logmsg(int level, const char *message, const char *context);

/* ---- bounded strings ------------------------------------------------- */

/* Formats into `buf` (at most size-1 characters and a terminator).  Returns
 * the length written, or -1 when the text did not fit (`buf` then holds the
 * cut text, terminated), `size` is 0, or the format failed.  A caller never
 * mistakes a cut path for a whole one. */
KRAVNBASE_API int Zp_snprintf(char *buf, size_t size, const char *fmt, ...) KRAVN_PRINTF(3, 4);

/* BSD strlcpy and strlcat: bounded, always terminated (when size > 0),
 * returning the length they tried to make; a result >= size means cut. */
KRAVNBASE_API size_t Zp_strlcpy(char *dst, const char *src, size_t size);
KRAVNBASE_API size_t Zp_strlcat(char *dst, const char *src, size_t size);

/* scanf with sized targets: every target pointer is followed by the size of
 * its object as a size_t (sizeof(int) for %d and %n, the buffer size for
 * %s).  Conversions: %d %u %ld %lu %s %c %n %% and literal text; a
 * width is allowed on %s, %c and the integers.  Returns the number of
 * targets assigned (%n is not counted), EOF when the input ends before the
 * first conversion, and -1 with errno EINVAL when a size does not match its
 * target or a conversion is not supported: never a write past a target.
 * A number that does not fit its target is a matching failure. */
KRAVNBASE_API int Zp_sscanf(const char *text, const char *fmt, ...);
KRAVNBASE_API int Zp_fscanf(FILE *stream, const char *fmt, ...);

/* The system's text for `err` in `buf`, always terminated.  Returns buf. */
KRAVNBASE_API char *Zp_syserror(int err, char *buf, size_t size);

/* ---- directories and files ------------------------------------------- */

/* The entry names of `dir` in a null-terminated array, never "." or "..",
 * in the order the directory yields them; null on failure.  `*error`
 * receives 0 or the errno of the failed open, read or allocation (ENOMEM).
 * The caller frees the array with free_dir_list. */
KRAVNBASE_API char **get_dir_list(const char *dir, int *error);
KRAVNBASE_API void free_dir_list(char **list);

/* The midnight (local time) that begins the day holding `t`; exact on the
 * days when daylight saving time begins or ends. */
KRAVNBASE_API time_t get_midnight(time_t t);

/* Creates `path` and any missing parents with `mode`.  Returns 0 when the
 * directory exists afterwards, -1 with the errno in `*error` otherwise. */
KRAVNBASE_API int mkdirpath(const char *path, mode_t mode, int *error);

/* A short text for one of the library's status codes (or an errno value). */
KRAVNBASE_API const char *getECmsg(int status);

/* 0 when the touch file `dir` + "/" + `name` exists, non-zero otherwise.
 * The other arguments are accepted for the callers' convenience; `file`
 * and `line` name the caller in a debug trace. */
KRAVNBASE_API int read_AD_HOC_config_entry(const char *dir, const char *name, void *unused1,
                                           void *unused2, int flags, void *unused3,
                                           const char *file, int line);

/* ---- master configuration --------------------------------------------- */

/* An opaque handle for the master configuration file of the installation,
 * quillmere/master.conf: lines "KEY = VALUE", '#' starts a comment, the
 * last line for a key wins.  The file is read at each lookup. */
KRAVNBASE_API void *get_master_config_ptr(void);

/* 0 and the value in `*value` when `key` has a whole decimal value in int
 * range; non-zero (and `*value` untouched) for a missing file or key or
 * any other value. */
KRAVNBASE_API int qwconfGetKeyValPairAsInt(void *config, const char *key, int *value);

#ifdef __cplusplus
}
#endif

#endif /* KRAVNBASE_H */
