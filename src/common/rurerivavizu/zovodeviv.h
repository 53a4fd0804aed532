/*
 * zovodeviv.h: the catalog library (libvaridarareviVE).
 *
 * Selects what one catalog backup contains, locks catalog images against
 * each other's readers and writers with one-byte fcntl record locks, lists
 * the files that hold one image under a shared lock, and classifies catalog
 * file names.
 *
 * Conventions: a status is an int (CATBK_*), returned or stored through an
 * optional `int *status` that may be null; a function that returns a
 * pointer returns null on failure; the detail goes to the log.  Every
 * record a function hands out is freed by exactly one release function,
 * named with it.  Record locks belong to the process: they keep other
 * processes out, never other threads, and closing any stream of a file
 * drops all of the process's locks on it.
 *
 * Under each function: "Status" names what it can give; "Blocks" says
 * what it may wait for and how long under the default policy; "State"
 * names the process-wide state it touches; "Reads" names the files and
 * configuration keys it reads.
 *
 * Threads: the library starts no threads and takes no mutex of its own.
 * Its process-wide values (the verbosity, the image directory structure
 * number, the lock retry policy cache, the ignore-symlinks answer) are
 * read and written atomically, so concurrent calls never tear them.  The
 * image path buffers are not guarded: db_getImgBackupList and
 * db_lockNCheckLargeDotf must not run at the same time in two threads.
 * No call changes the process umask, and every descriptor the library
 * opens is close-on-exec, so a program a host starts inherits none.
 *
 * The lock retry policy ("the default policy" below): the master
 * configuration, "quillmere/master.conf" under the installation root
 * (by default "/usr/kravn"), gives IMAGE_LOCK_TRY_COUNT (default 600
 * tries) and IMAGE_LOCK_TRY_DELAY (default 1 second between tries); it is
 * read at the first lock and again when the cached values are more than
 * 300 seconds old.  A count of 0 waits without limit.  A busy lock thus
 * holds a caller about 600 seconds under the default policy.  An open that
 * fails for a reason other than absence is retried 6 times, 2 seconds
 * apart: 12 seconds more.
 */
#ifndef ZOVODEVIV_H
#define ZOVODEVIV_H

/* The library's version, for hosts that test it at compile time; the major
 * number is the one in the shared library's name (libvaridarareviVE.so.1).
 * The build takes the project version from these lines. */
#define ZOVODEVIV_VERSION_MAJOR 1
#define ZOVODEVIV_VERSION_MINOR 0
#define ZOVODEVIV_VERSION_PATCH 0
#define ZOVODEVIV_VERSION                                                                          \
    (ZOVODEVIV_VERSION_MAJOR * 10000 + ZOVODEVIV_VERSION_MINOR * 100 + ZOVODEVIV_VERSION_PATCH)

#include <stdint.h>
#include <stdio.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* The library is built with hidden visibility; this marks its exports. */
#if defined(__GNUC__)
#define ZOVODEVIV_API __attribute__((visibility("default")))
#else
#define ZOVODEVIV_API
#endif

/* Status codes. */
#define CATBK_OK 0
#define CATBK_ERR_ALLOC 10       /* memory cannot be allocated */
#define CATBK_ERR_SYSCALL 11     /* a lock, unlock or bounded format failed */
#define CATBK_ERR_OPEN 12        /* a file cannot be opened or created */
#define CATBK_ERR_INVALID 26     /* invalid argument, or cannot open */
#define CATBK_ERR_NOENT 227      /* the file or its directory is missing */
#define CATBK_ERR_LIST_ENTRY 229 /* a catstore list line names no file */

/* Log levels, the first argument of the log callback. */
#define CB_LOG_DEBUG 2
#define CB_LOG_INFO 4
#define CB_LOG_WARNING 8
#define CB_LOG_ERROR 16
#define CB_LOG_CRITICAL 32

/* Lock types.  GET and READ take a shared lock, WRITE an exclusive one. */
#define CATIMG_LOCK_GET 0
#define CATIMG_LOCK_READ 1
#define CATIMG_LOCK_WRITE 2

#ifdef __cplusplus
extern "C" {
#endif

/* A lock handle: the stream whose descriptor carries the lock, whether the
 * file named by `path` is removed when the handle is released, and that
 * path (may be null or empty). */
typedef struct CatLock {
    FILE *file;
    bool unlink_on_close;
    char *path;
} CatLock;

/* One node of an include list: a path owned by the node. */
typedef struct backup_list {
    char *path;
    struct backup_list *next;
} backup_list;

/* One catalog backup, from db_startBackup to db_endBackup.  The texts are
 * copies owned by the record, and so is the include list. */
typedef struct db_bkup_session {
    char *label;
    char *image_name_part;
    int backup_time;
    long caller_value;
    long start_time;
    char *schedule_type;
    uint64_t reserved;
    backup_list *list_head;
    backup_list *list_tail;
} db_bkup_session;

/* One image locked for reading and the list of the files that hold it. */
typedef struct db_img_lock_handle {
    FILE *image_file;
    backup_list *file_list;
} db_img_lock_handle;

#ifndef KRAVN_LOG_CALLBACK_FN_DEFINED
#define KRAVN_LOG_CALLBACK_FN_DEFINED
/* Receives every log line: its level, the reporting operation's name and
 * the finished message.  Both strings live only for the call. */
typedef void (*log_callback_fn)(int level, const char *context, const char *message, void *arg);
#endif

/* ---- frame ------------------------------------------------------------ */

/* Sets the verbosity; at 5 or more a few debug traces are written.
 * Status: none.  Blocks: never.  State: the verbosity (atomic; other
 * threads see the new value from some later line on). */
ZOVODEVIV_API void set_zirazerurk_verbose(int verbose);

/* Registers the host's log callback with the base layer (null restores
 * standard error) and returns the base layer's result, 0.
 * Status: CATBK_OK.  Blocks: only on the base layer's sink mutex while
 * another thread logs.  State: the base layer's callback and argument,
 * for every thread; the callback runs on the thread that logs, so it must
 * be safe to call from every thread that uses the library. */
ZOVODEVIV_API int db_log_set_callback(log_callback_fn callback, void *arg);

/* ---- image open --------------------------------------------------------- */

/* Opens the image at `path` (at most 1024 characters) under its
 * directory's ".lck" lock and returns it with a `lock_type` lock held on
 * byte `offset`; a missing image is created for CATIMG_LOCK_WRITE.  Null
 * on failure.  `*status` (when not null) receives 0 or the failure's
 * status on every way out.  Release the stream with db_CloseImgUnlock.
 * The ".lck" is never written (what it holds stays, and a hard link to
 * another file loses nothing), and one that is a symbolic link or not a
 * regular file (a directory, FIFO, device or socket) is refused at once
 * (26), without blocking and without becoming a controlling terminal; a
 * missing image is created exclusively, so a dangling link in its place
 * fails the create as any failed open does, after its retries (12).  An
 * existing image that is not a regular file (a FIFO, socket, device or a
 * link to one) is refused at once in the same way, without blocking and
 * without becoming a controlling terminal: 26 for reading, 12 for writing.  An existing image
 * that is a link, and links among the directories of the path, are
 * followed.  Descriptors are close-on-exec.
 * Status: CATBK_OK; CATBK_ERR_INVALID (null path, no '/', lock file path
 * too long, lock file or image unopenable for another reason than
 * absence); CATBK_ERR_NOENT (image or its directory missing);
 * CATBK_ERR_SYSCALL (directory or image lock not obtained);
 * CATBK_ERR_OPEN (image cannot be created for CATIMG_LOCK_WRITE, or a
 * lock type other than 0, 1, 2).
 * Blocks: on the directory's ".lck" lock and then on the image's lock,
 * each up to the default policy (about 600 s), plus up to 12 s for each of
 * the two opens when they fail for a reason other than absence.
 * State: the lock retry policy cache (the process umask is never changed:
 * a new ".lck" gets 0644 on its own descriptor).
 * Reads: the master configuration (the lock retry policy). */
ZOVODEVIV_API FILE *db_OpenImgWithLockByPath(const char *path, int lock_type, int offset,
                                             int *status);

/* Flushes `stream`, unlocks byte 0 and closes it; all its locks go with it.
 * Returns 0 when what was written landed and the lock was released, 11
 * when the unlock, the flush or the close failed (the stream is closed all
 * the same), or 26 (null).  Status: CATBK_OK, CATBK_ERR_SYSCALL,
 * CATBK_ERR_INVALID.
 * Blocks: never on a lock (the flush may wait for the file system). */
ZOVODEVIV_API int db_CloseImgUnlock(FILE *stream);

/* ---- stand-alone lock files ---------------------------------------------- */

/* Locks byte 0 of the lock file `path` (created when missing) and returns a
 * new handle, or null (the reason is logged).  `lock_type` is one of the
 * three CATIMG_LOCK_* values; any other is refused (null, errno EINVAL).
 * `attempts` and `delay_seconds` of -1 take the configured retry policy;
 * 0 attempts tries once and then waits without limit, and any other
 * negative count waits without limit at once (no first try, none of its
 * lines); a negative delay other than -1 retries without pausing.  The
 * lock file is removed at release only for CATIMG_LOCK_WRITE with
 * `unlink_on_close`; a lock obtained on a file that its holder removed
 * meanwhile is dropped and taken again on the file the path names.  An
 * existing file may be reached through a symbolic link; a missing one is
 * created exclusively, never through a link.  The file is never written;
 * one that is not a regular file (a directory, FIFO, device, socket) is
 * refused without being opened for use (errno EISDIR, or ENXIO), and no
 * terminal it names becomes the caller's controlling terminal.  A shared
 * lock (GET, READ) on an existing file that cannot be opened for writing
 * (EACCES, EROFS, EPERM) is taken on a read-only open; an exclusive lock
 * needs write access.  Release the handle with unlock_image; the handle is
 * larger than a CatLock, so only the handles made here may be passed to it.
 * Status: none; null on failure (null path or unknown lock type, a lock
 * file that cannot be opened or created or is not a regular file, no
 * memory, lock not obtained), the reason in the log;
 * after a failed open or lock call errno is that call's: EAGAIN or EACCES
 * when another process holds the lock, EINTR when a signal cut a wait
 * without limit, or the file system's reason (ENOLCK, EOPNOTSUPP, ...).
 * Blocks: on the lock, `attempts` tries `delay_seconds` apart (about
 * 600 s under the default policy; without limit for 0 attempts).
 * State: the lock retry policy cache.
 * Reads: the master configuration, when either value is -1. */
ZOVODEVIV_API CatLock *lock_file_by_path(const char *path, int lock_type, int attempts,
                                         int delay_seconds, bool unlink_on_close);

/* As lock_file_by_path, on the lock file named after the image header
 * `dotf_path` (its extension replaced by ".lck", a "tmp" level above it
 * dropped), whose directory is created when missing.  Refused (null, and
 * nothing created): a lock file name of more than 1024 characters (errno
 * ENAMETOOLONG), and a header without a name part, such as "", ".", ".f",
 * "/" or a path ending in "/", whose lock would be some directory's
 * ".lck" (errno EINVAL); an unknown lock type (errno EINVAL).  Links are
 * followed, as by lock_file_by_path.  Status, Blocks, State and
 * Reads: as lock_file_by_path; a lock directory that cannot be created is
 * one more failure (errno the reason mkdirpath gave). */
ZOVODEVIV_API CatLock *lock_image_by_dotf(const char *dotf_path, int lock_type, int attempts,
                                          int delay_seconds, bool unlink_on_close);

/* Releases the lock and frees the handle; a handle marked for removal
 * removes its lock file first, while the lock still holds, and only while
 * the name, in the directory the file was opened in, is still the locked
 * file: a directory of the path swapped meanwhile, or the name given to
 * another file, removes nothing and logs a CB_LOG_WARNING line.  Null is
 * logged and ignored.  Status: none (failures are logged).  Blocks: never. */
ZOVODEVIV_API void unlock_image(CatLock *lock);

/* ---- catalog file names ------------------------------------------------ */

/* 1 when `name` is an image file name (17 to 1024 characters), with the
 * atoi value of its timestamp field stored through `timestamp` (when not
 * null); 0 otherwise, null included (`*timestamp` untouched).
 * Status: none.  Blocks: never.  Pure: any thread, any time. */
ZOVODEVIV_API int is_an_image_file(const char *name, int *timestamp);

/* 1 when `name` begins with "STREAMS" and does not end with ".lck"; 0
 * otherwise, null included.  Status: none.  Blocks: never.  Pure. */
ZOVODEVIV_API int is_streams_file(const char *name);

/* 1 when `name` is exactly ten decimal digits; 0 otherwise, null included.
 * Status: none.  Blocks: never.  Pure. */
ZOVODEVIV_API int is_timestamp_dir(const char *name);

/* Rereads the image directory structure file and returns the structure
 * number in force (2 until the file says otherwise).
 * Status: none (a file that cannot be opened or holds no number keeps
 * the number in force).  Blocks: never.  State: the image directory
 * structure number (atomic), which the image path users read.
 * Reads: the IDIRSTRUCT file of the catalog directory,
 * "quillmere/db/IDIRSTRUCT" under the installation root. */
ZOVODEVIV_API int get_IDIRSTRUCT_val(void);

/* ---- catalog backup --------------------------------------------------- */

/* Starts a catalog backup: returns a new session holding copies of the
 * texts and values given and an include list that names every file and
 * directory the backup must hold, or null.  `*status` (when not null)
 * receives on every way out 0, 10 (no memory), 26 (a null text) or the
 * errno of a linked path that could not be examined or of an error
 * directory that could not be listed; `*list` (when not null) receives the
 * list head (null for an empty list) on success only.  `unused` is never
 * read.  The session owns the list: the caller reads it and frees neither;
 * db_endBackup frees both.  Every path in the list passed the existence
 * test (access F_OK, links followed) when the walk reached it, or stands
 * for a directory entry that the listing typed as a file, a directory or a
 * special file, in a directory the caller may search, with nothing mounted
 * on it by the caller's mount table (read once per call; when it cannot be
 * read, every entry is tested).  So an unreachable mount point (a dead
 * network or user-space mount, one closed to the caller) is left out as
 * the test leaves it out.  The list is a snapshot of a catalog in use: an
 * untested entry removed, or a mount made, between the listing and its
 * addition is still listed.
 * Status: CATBK_OK, CATBK_ERR_ALLOC, CATBK_ERR_INVALID, or an errno
 * value, passed on unchanged and not told apart from the codes by value.
 * Blocks: never on a lock (it takes none); only on the file system.
 * State: the image directory structure number (refreshed).
 * Reads: the IDIRSTRUCT file and the mount table "/proc/self/mountinfo";
 * lists the configuration, catalog, restart and error directories of the
 * installation and follows its linked directories. */
ZOVODEVIV_API db_bkup_session *db_startBackup(const char *label, const char *image_name_part,
                                              int backup_time, const char *schedule_type,
                                              long caller_value, void *unused, backup_list **list,
                                              int *status);

/* Frees a session, its texts and its include list (null is accepted); the
 * list head db_startBackup gave is invalid afterwards.  Returns 0.
 * Status: CATBK_OK always.  Blocks: never. */
ZOVODEVIV_API int db_endBackup(db_bkup_session *session);

/* 1 when symbolic links are to be ignored in the catalog backup (the touch
 * file IGNORE_SYMLINK_IN_ZOVODEVIV is in the product's bin directory), else
 * 0.  Looked up on the first call only; the answer holds for the life of the
 * process.  Cannot fail.  The library itself never acts on it.
 * Status: none.  Blocks: never.  State: the ignore-symlinks answer
 * (atomic; concurrent first calls agree on one answer).
 * Reads: the touch file IGNORE_SYMLINK_IN_ZOVODEVIV. */
ZOVODEVIV_API int check_symlink_touchfile(void);

/* ---- image lists -------------------------------------------------------- */

/* Locks the image `image_id` of `client` for reading and lists the files
 * that hold it into `*list`: the image, then for a header its catstore list
 * file and each file that names.  `*list` must be empty (null) on entry,
 * else the call fails with 26 and leaves it alone.  Returns the handle,
 * which owns the list and the lock, or null with `*list` null and `*status`
 * (when not null) set; `*status` is written only on failure.  The caller
 * reads the list and never frees it: release with db_freeImgBackupList.
 * Status: CATBK_ERR_INVALID (null list pointer or `*list` not empty, a
 * client or image name refused as part of a path: one holding '/' or '\',
 * "." or "..", or one whose path would pass 1024 characters; and the
 * statuses of db_OpenImgWithLockByPath for the image);
 * CATBK_ERR_ALLOC (no memory, or an image path that cannot be built: a
 * null or empty client or image name, an image name that does not parse
 * in structure 2, an unsupported structure);
 * CATBK_ERR_NOENT (image missing); CATBK_ERR_SYSCALL (lock not obtained,
 * or a catstore path that cannot be formatted); CATBK_ERR_OPEN (a file
 * named in the list file exists under none of its names);
 * CATBK_ERR_LIST_ENTRY (a list line that names no file).  Each failure
 * ends with the log line "error %d client %s image %s".
 * Blocks: as db_OpenImgWithLockByPath (about 600 s on a busy image, 600 s
 * on a busy directory lock, 12 s for each failing open).
 * State: the image path buffers (not guarded: never at the same time as
 * db_lockNCheckLargeDotf or itself in another thread); the image
 * directory structure number (read); the lock retry policy cache.
 * Reads: the master configuration; the image and its catstore list file. */
ZOVODEVIV_API db_img_lock_handle *db_getImgBackupList(const char *client, const char *image_id,
                                                      backup_list **list, int *status);

/* Unlocks and closes the image and frees the handle and its list.  Returns
 * 0 for null, else the status of db_CloseImgUnlock.  Status: CATBK_OK,
 * CATBK_ERR_SYSCALL (unlock failed; everything is freed all the same).
 * Blocks: never. */
ZOVODEVIV_API int db_freeImgBackupList(db_img_lock_handle *handle);

/* Locks the image for reading, as db_getImgBackupList does, and sets
 * `*is_large` to 1 when its header has a catstore list file, 0 when not
 * (left alone for a name without ".f"; `is_large` may be null).  Null on
 * failure with `*status` (when not null) set, and `*is_large` 0 when the
 * image had been locked; `*status` is written only on failure.  Release
 * with db_freeImgBackupList.
 * Status: CATBK_ERR_INVALID, CATBK_ERR_ALLOC, CATBK_ERR_NOENT,
 * CATBK_ERR_SYSCALL, as db_getImgBackupList; each failure ends with the
 * line "error %d client %s image %s".  Blocks, State and Reads: as
 * db_getImgBackupList (never with it at the same time in two threads). */
ZOVODEVIV_API db_img_lock_handle *db_lockNCheckLargeDotf(const char *client, const char *image_id,
                                                         int *status, int *is_large);

#ifdef __cplusplus
} /* extern "C" */

/* ---- lock engine (C++ linkage) --------------------------------------------
 * Locks one byte at `offset` of `lock->file` with `lock_type`, trying
 * `attempts` times `delay_seconds` apart (0 attempts: one try, then wait
 * without limit; any other negative count but -1: wait without limit at
 * once; -1 for either: the configured policy; a negative delay but -1:
 * no pause).  CATIMG_LOCK_WRITE takes an exclusive lock, any other type a
 * shared one.  Returns 0, 26 for
 * a null handle or stream, or 11 when the lock was not obtained: the stream
 * has then been closed and `lock->file` cleared.
 * Status: CATBK_OK, CATBK_ERR_INVALID, CATBK_ERR_SYSCALL.
 * Blocks: `attempts` tries `delay_seconds` apart (about 600 s under the
 * default policy), without limit for 0 attempts.
 * State: the lock retry policy cache.  Reads: the master configuration
 * when either value is -1. */
ZOVODEVIV_API int db_Imglock(CatLock *lock, int lock_type, int offset, int attempts,
                             int delay_seconds);

/* Unlocks byte 0 of `lock->file` (the int has no effect).  Returns 0, 11
 * when the unlock failed, or 26 for a null handle or stream.  Never closes
 * the stream.  Status: CATBK_OK, CATBK_ERR_SYSCALL, CATBK_ERR_INVALID.
 * Blocks: never. */
ZOVODEVIV_API int db_ImgUnlock(CatLock *lock, int unused);
#endif

#endif /* ZOVODEVIV_H */
