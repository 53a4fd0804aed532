// What the library's source files share.  Nothing here is exported: the
// library is built with hidden visibility and a version script, so these
// names are reachable only from inside it (and from the tests, which link
// the static build of the same sources).
//
// Library code allocates with calloc/strdup/malloc only and uses no
// throwing C++ facility (no std::string, no containers), so nothing can
// throw across the C boundary and every allocation can fail visibly.
#ifndef ZOVODEVIV_INT_H
#define ZOVODEVIV_INT_H

#include "catalog/catalog.h"
#include "kravnbase.h"
#include "zovodeviv.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// ---- fixed paths ------------------------------------------------------------
//
// The catalog's rules (paths, names, lists, lock files) live in
// catalog/catalog.h, shared with kravncat.

namespace kv_path = catalog::paths;

// ---- path text ----------------------------------------------------------------

inline char *kv_last_separator(char *path)
{
    return catalog::last_separator(path);
}

inline bool kv_ends_with(const char *text, std::size_t len, std::string_view tail)
{
    return catalog::ends_with(text, len, tail);
}

// Image, lock and catstore paths: at most 1024 characters and the terminator.
inline constexpr std::size_t KV_IMAGE_PATH_SIZE = catalog::path_size;
// Paths of the selection walk and of resolve_path: at most 1280 characters.
inline constexpr std::size_t KV_WALK_PATH_SIZE = 1281;

// The source name that allocation-failure lines and touch-file lookups carry.
inline constexpr char KV_SOURCE_NAME[] = "../zovodeviv";

// ---- frame (frame.cpp) --------------------------------------------------------

// The verbosity; gated debug lines are written at 5 or more.  Atomic only so
// that a host changing it from one thread while another logs is well
// defined; it is read and written with relaxed order, as a plain int would be.
extern std::atomic<int> zirazerur_verbose;

inline bool kv_verbose()
{
    return zirazerur_verbose.load(std::memory_order_relaxed) > 4;
}

// "%s.%d: memory allocation failed" with the source name and `line`.
void kv_log_alloc_failure(const char *context, int line);

// An errno value with its system text: the one place that turns a system
// error into the "text (number)" form of log lines.  Capture it before any
// other call can change errno.
struct KvSysError {
    int num;
    char text[256];
    explicit KvSysError(int err);
};

// The status of a file that did not open: 227 for ENOENT, 10 for ENOMEM,
// 26 otherwise.
int kv_status_from_open_errno(int err);

// Pauses for `seconds` whole, however many signals arrive meanwhile: every
// pause between two tries of the library goes through here.
void kv_pause(unsigned seconds);

// "GET" for 0, "READ" for 1, "WRITE" for anything else.
const char *kv_lock_type_text(int lock_type);

// Ownership of the C resources the library handles internally: a
// std::unique_ptr whose deleter is the resource's own release function,
// called on every way out unless the owner is released first.
template <auto Release> struct KvReleaseWith {
    template <typename T> void operator()(T *p) const { Release(p); }
};
template <typename T, auto Release> using KvOwned = std::unique_ptr<T, KvReleaseWith<Release>>;

inline void kv_close_stream(FILE *f)
{
    std::fclose(f);
}
inline void kv_free(void *p)
{
    std::free(p);
}

using KvStreamGuard = KvOwned<FILE, kv_close_stream>;
using KvHeapText = KvOwned<char, kv_free>;

// ---- lock engine (lock_engine.cpp) ---------------------------------------------

void init_CatLock(CatLock *lock, FILE *file, const char *path);
void close_CatLock(CatLock *lock);
// The removal half of close_CatLock: removes the file of a marked handle
// with a non-empty path, logging a failure under "close_CatLock".  The
// removal rule lives here; close_CatLock calls it and then closes.
void kv_remove_marked_lock_file(CatLock *lock);
int ImgLockPrivate(CatLock *lock, int lock_type, int offset, int attempts, int delay_seconds,
                   bool keep_open_on_failure);
void get_image_lock_values(int *attempts, int *delay_seconds);

// ---- image open (image_open.cpp) ------------------------------------------------

// Opens `path` with `mode`; an open that fails for a reason other than
// absence is tried six times more, 2 seconds apart (whole pauses whatever
// signals arrive), with a warning under "open_with_retries" naming
// `caller`.  Null on failure with errno set and `*status` (when not null)
// 227 for ENOENT, 10 for ENOMEM, else 26.
FILE *open_with_retries(const char *path, const char *mode, int *status, const char *caller);

// `fd`, opened with O_NONBLOCK where another user may have planted a FIFO
// or a terminal, when it is a regular file: made blocking again and
// returned.  Otherwise closed, and -1 with errno EISDIR for a directory,
// ENXIO for anything else that is no regular file (as open gives for a
// socket), or the errno of the call that failed.
int kv_regular_descriptor(int fd);

// ---- directory descriptors ------------------------------------------------------

// The open flag of a directory descriptor that only names the directory,
// for the *at calls: no read access to the directory is needed.
#if defined(O_SEARCH)
inline constexpr int KV_SEARCH_ONLY = O_SEARCH;
#elif defined(O_PATH)
inline constexpr int KV_SEARCH_ONLY = O_PATH;
#else
inline constexpr int KV_SEARCH_ONLY = O_RDONLY;
#endif

// ---- stand-alone lock files (lock_files.cpp) -----------------------------------

// The record behind every handle lock_file_by_path hands out.  The host
// sees only the CatLock at its start, whose layout is public and stays as
// it is; the descriptor of the directory the lock file was opened in,
// which removal at release needs, travels behind it.  unlock_image, the
// one function that takes such a handle back, finds it there.
struct KvLockFile {
    CatLock lock; // first: the host's pointer is this record's
    int dir_fd;   // KV_SEARCH_ONLY descriptor of the lock file's directory, kept
                  // by a handle marked for removal; -1 otherwise
};

// Rewrites an image header name in `name` (a buffer of `size` bytes) into
// its lock file's name: the last extension and a "tmp" level directly
// above the file go, ".lck" is appended.  False when ".lck" did not fit
// and was cut.
bool convert_dotf_to_lock_name(char *name, std::size_t size);

// ---- image names (image_names.cpp) -------------------------------------------------
//
// An image file name, read from the right: an optional compression suffix
// (".Zl", ".Z", ".Zs"), an optional ".f", optionally one extra field after
// `_`, `_` and the schedule type, `_` and the timestamp, and the name part
// (which may hold `_` and may be empty).  None of these functions touches
// the file system, allocates or logs.

inline constexpr std::size_t KV_IMAGE_NAME_MAX = catalog::image_name_max;
inline constexpr std::size_t KV_IMAGE_NAME_MIN = catalog::image_name_min;

// The schedule type of a field's text: FULL 0, INCR and CINC 1, UBAK 2,
// UARC 3 (case-sensitive, whole text); -1 for anything else.
int cat_db_str2schedtype(const char *text);

// Removes one compression suffix from the end of `name`, whose strlen is
// `len`, by writing the terminator where it began.  Returns the number of
// characters removed (3, 2 or 3 for ".Zl", ".Z", ".Zs"), 0 for none.
unsigned long local_remove_compress_suffix(char *name, unsigned long len);

// Removes a ".f" ending `name`, whose strlen is `len` (after the suffix
// removal: the length passed to it less what it returned).  Returns true
// when the name ended in ".f" and has lost it.
bool kv_remove_header_extension(char *name, unsigned long len);

// The fields of a parsed image name: pointers into the working copy, each
// terminated there.  `extra` is null when the name has no extra field.
struct KvImageName {
    char *name_part;
    char *timestamp;
    char *schedule;
    char *extra;
    int schedule_type;
};

using KvNameParse = catalog::NameParse;

// Parses the modifiable, terminated working copy `name` in place: removes
// one compression suffix and ".f", then splits off the fields from the
// right.  On `ok` fills `*out`; otherwise `*out` and the copy are left
// untouched.
KvNameParse kv_parse_image_name(char *name, KvImageName *out);

// ---- image paths (image_paths.cpp) -------------------------------------------------

// The image directory structure number in force; 2 at load.
extern std::atomic<int> g_IDIRSTRUCT;

void get_image_dir_id(int *id);
// get_image_dir_id with its outcome: 0 when the file opened (the target is
// set only when it holds a number), else the errno of the failed open;
// ENOMEM lets a caller that must not lose an allocation failure see it.
// The reading rule lives here; get_image_dir_id calls it and drops the
// outcome.
int kv_read_image_dir_id(int *id);

// The directory of `client` (not empty) under the images directory, in a
// static buffer kept until the next call with another client.  Null, with
// nothing kept, when the path would not fit in KV_IMAGE_PATH_SIZE.  Not for
// two threads at once.
char *client_dir(const char *client);

// The path of `image_file` of `client` in the structure g_IDIRSTRUCT names,
// in a static result buffer valid until the next call (the caller may
// shorten it in place).  Null, the buffer untouched, when either name is
// null or empty.  Otherwise the buffer, holding the path or the failure
// text "NULL" after one CB_LOG_ERROR line under "cat_image_path" (none for
// a failed strdup, nor in structure 2 for a name without any `_`).
//
// Client and image file names are outside input that becomes a path: a
// name holding "/" or "\", or one that is "." or "..", is refused with
// "refused client name %s" or "refused image_file_name %s", and a path
// that would not fit in KV_IMAGE_PATH_SIZE (an image file name of more
// than KV_IMAGE_NAME_MAX characters included) with "image path too long:
// client %s image_file_name %s".  `*refused` (when not null) receives 1
// for these two, so that callers report CATBK_ERR_INVALID for them, and 0
// on every other way out.  Not for two threads at once.
char *kv_cat_image_path(const char *client, const char *image_file, int *refused);

// kv_cat_image_path without telling why: the path rules live in
// kv_cat_image_path, and this calls it.
char *cat_image_path(const char *client, const char *image_file);

// ---- include list (include_list.cpp) -----------------------------------------------

// Appends a copy of `path` at the tail of the list held by `*head` and
// `*tail` (both null for the empty list), after testing that it exists
// (links count by their target).  Returns 0 (added, or missing with
// `must_exist` 0), 227 (missing with `must_exist` non-zero), 26 for a null
// argument, or 10 when memory ran out: the whole list has then been freed
// and `*head` and `*tail` are null.
int add_Backup_Include(backup_list **head, backup_list **tail, const char *path, int must_exist);
// The one line a caller logs under `context` when an addition to its list
// fails with `status`; returns `status`.
int kv_include_failed(const char *context, const char *path, int status);
// add_Backup_Include with the existence test made on `probe` relative to
// the directory descriptor `dir_fd` (AT_FDCWD: `probe` is a path as
// usual); the node holds `path`.  The existence rule lives here;
// add_Backup_Include checks its arguments and calls it with AT_FDCWD.
int kv_add_include_at(backup_list **head, backup_list **tail, int dir_fd, const char *probe,
                      const char *path, int must_exist);
// Appends a copy of `path` (of strlen `len`) without testing it: for a
// caller that knows it exists.  10 as add_Backup_Include gives it.
int kv_append_include(backup_list **head, backup_list **tail, const char *path, std::size_t len);
// Frees the nodes after `mark` (null: the whole list) and makes `mark`
// the tail: takes back what was appended since `mark` was the tail.
void kv_drop_includes_after(backup_list **head, backup_list **tail, backup_list *mark);
void free_BACKUP_LIST(backup_list *head);
db_bkup_session *init_DB_BKUP_SESSION(const char *label, const char *image_name_part,
                                      int backup_time, long caller_value, long start_time,
                                      const char *schedule_type);
void free_DB_BKUP_SESSION(db_bkup_session *session);
int array_contains(const char *text, const char *const *table);
int ends_with(const char *text, const char *suffix);
int array_contains_extension(const char *text, const char *const *table);

// ---- symbolic links (symlinks.cpp) ---------------------------------------------------

// Writes to `result` (at least KV_WALK_PATH_SIZE bytes, may be `path`'s own
// buffer) the absolute `path` with every symbolic link in it followed and
// "." and ".." folded; a walk that cannot go on (a component that cannot be
// examined, a link that cannot be read, more than 40 links, a rewrite that
// does not fit) writes the path resolved so far.  A relative `path` is
// written unchanged.
void resolve_path(const char *path, char *result);

// ---- backup selection (backup_selection.cpp) ------------------------------------------

// True when the listed entry `name` is left out of the selection; `midnight`
// is the start of the backup's day.
using KvExcludeFn = bool (*)(const char *name, long midnight);

// The entries of a few directories on which something is mounted, from the
// caller's mount table ("/proc/self/mountinfo"), read once per selection.
// A directory is matched by the path the kernel gives its open descriptor
// (links and "." resolved), as the table names mount points.  Where the
// table cannot be read, or a directory's path cannot be had, nothing is
// known of that directory and every one of its entries counts as possibly
// mounted on.
class KvMountPoints
{
public:
    static constexpr std::size_t max_dirs = 4;

    KvMountPoints() = default;
    ~KvMountPoints();
    KvMountPoints(const KvMountPoints &) = delete;
    KvMountPoints &operator=(const KvMountPoints &) = delete;

    // Reads the table for the `count` (at most max_dirs) directories
    // `dirs`, which must outlive this record.  Returns 0, or 10 when
    // memory ran out (logged under `context`).
    int read(const char *const *dirs, std::size_t count, const char *context);

    // The index of `dir` (the same pointer as given to read), or -1.
    int index_of(const char *dir) const;
    // Whether the entry `name` of the directory at `index` (-1 included)
    // may be a mount point: one is there, or the table does not tell.
    bool maybe_mounted(int index, const char *name) const;

    struct Name;

private:
    struct Dir {
        const char *path = nullptr;
        bool known = false;
        Name *mounted = nullptr;
    };
    int scan_table(char *const *dir_paths);
    int keep_if_listed(char *mount_point, char *const *dir_paths);
    int keep(std::size_t index, const char *name);

    Dir dirs_[max_dirs];
    std::size_t count_ = 0;
};

// Adds each entry of the directory `dir` that `excluded` (null: none) lets
// through to the session's include list, in the listing's order.  An entry
// is tested for existence unless the listing types it as a file, a
// directory or a special file, the directory is searchable, and `mounts`
// (null: nothing known) says nothing is mounted on it.  Returns 0, or 10
// when memory ran out (logged; the list is then empty).  An entry whose
// path does not fit KV_WALK_PATH_SIZE is logged and left out.
// `*list_error` receives 0, or the errno of a listing that failed for a
// reason other than absence (ENOENT, ENOTDIR) and was logged.  A listing
// that fails halfway takes back the entries it added.
int kv_add_directory_entries(db_bkup_session *session, const char *dir, KvExcludeFn excluded,
                             long midnight, const KvMountPoints *mounts, int *list_error);

// ---- image lists (image_lists.cpp) ----------------------------------------------------

// Frees the handle and its file list (null is accepted); never closes
// `image_file`, which db_freeImgBackupList releases first.
void free_IMG_LOCK_HANDLE(db_img_lock_handle *handle);

#endif // ZOVODEVIV_INT_H
