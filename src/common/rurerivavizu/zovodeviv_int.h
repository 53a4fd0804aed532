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

#include "kravnbase.h"
#include "zovodeviv.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

#ifndef KRAVN_ROOT
#error "KRAVN_ROOT must name the installation root"
#endif

// ---- fixed paths ------------------------------------------------------------

namespace kv_path
{
inline constexpr char root[] = KRAVN_ROOT;
inline constexpr char catalog_dir[] = KRAVN_ROOT "/quillmere/db";
inline constexpr char images_dir[] = KRAVN_ROOT "/quillmere/db/images";
inline constexpr char error_dir[] = KRAVN_ROOT "/quillmere/db/error";
inline constexpr char restart_dir[] = KRAVN_ROOT "/quillmere/db/jobs/restart_alt";
inline constexpr char idirstruct_file[] = KRAVN_ROOT "/quillmere/db/IDIRSTRUCT";
inline constexpr char bin_dir[] = KRAVN_ROOT "/quillmere/bin";
inline constexpr char vault_sessions_dir[] = KRAVN_ROOT "/quillmere/vault/sessions";
inline constexpr char var_dir[] = KRAVN_ROOT "/var";
inline constexpr char global_dir[] = KRAVN_ROOT "/var/global";
inline constexpr char tmp_dir[] = KRAVN_ROOT "/tmp";
inline constexpr char vm_conf_file[] = KRAVN_ROOT "/volmgr/vm.conf";
} // namespace kv_path

// Image, lock and catstore paths: at most 1024 characters and the terminator.
inline constexpr std::size_t KV_IMAGE_PATH_SIZE = 1025;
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

// "GET" for 0, "READ" for 1, "WRITE" for anything else.
const char *kv_lock_type_text(int lock_type);

// Restores the process umask when it goes out of scope.
class KvUmaskGuard
{
public:
    explicit KvUmaskGuard(mode_t mask) : old_(umask(mask)) {}
    ~KvUmaskGuard() { umask(old_); }
    KvUmaskGuard(const KvUmaskGuard &) = delete;
    KvUmaskGuard &operator=(const KvUmaskGuard &) = delete;

private:
    mode_t old_;
};

// Closes a stream on every way out unless released.
class KvStreamGuard
{
public:
    explicit KvStreamGuard(FILE *f = nullptr) : f_(f) {}
    ~KvStreamGuard()
    {
        if (f_ != nullptr)
            std::fclose(f_);
    }
    KvStreamGuard(const KvStreamGuard &) = delete;
    KvStreamGuard &operator=(const KvStreamGuard &) = delete;

    FILE *get() const { return f_; }
    FILE *release()
    {
        FILE *f = f_;
        f_ = nullptr;
        return f;
    }

private:
    FILE *f_;
};

// ---- lock engine (lock_engine.cpp) ---------------------------------------------

void init_CatLock(CatLock *lock, FILE *file, const char *path);
void close_CatLock(CatLock *lock);
// The removal half of close_CatLock: removes the file of a marked handle
// with a non-empty path, logging a failure under "close_CatLock".
void kv_remove_marked_lock_file(CatLock *lock);
int ImgLockPrivate(CatLock *lock, int lock_type, int offset, int attempts, int delay_seconds,
                   bool keep_open_on_failure);
void get_image_lock_values(int *attempts, int *delay_seconds);

// ---- image open (image_open.cpp) ------------------------------------------------

FILE *open_with_retries(const char *path, const char *mode, int *status, const char *caller);

// ---- stand-alone lock files (lock_files.cpp) -----------------------------------

void convert_dotf_to_lock_name(char *name, std::size_t size);

// ---- image names (image_names.cpp) -------------------------------------------------

int cat_db_str2schedtype(const char *text);
unsigned long local_remove_compress_suffix(char *name, unsigned long len);

// ---- image paths (image_paths.cpp) -------------------------------------------------

// The image directory structure number in force; 2 at load.
extern std::atomic<int> g_IDIRSTRUCT;

void get_image_dir_id(int *id);
// get_image_dir_id with its outcome: 0 when the file opened (the target is
// set only when it holds a number), else the errno of the failed open;
// ENOMEM lets a caller that must not lose an allocation failure see it.
int kv_read_image_dir_id(int *id);
char *client_dir(const char *client);
char *cat_image_path(const char *client, const char *image_file);

// ---- include list (include_list.cpp) -----------------------------------------------

// Appends a copy of `path` at the tail of the list held by `*head` and
// `*tail` (both null for the empty list), after testing that it exists
// (links count by their target).  Returns 0 (added, or missing with
// `must_exist` 0), 227 (missing with `must_exist` non-zero), 26 for a null
// argument, or 10 when memory ran out: the whole list has then been freed
// and `*head` and `*tail` are null.
int add_Backup_Include(backup_list **head, backup_list **tail, const char *path, int must_exist);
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

// Adds each entry of the directory `dir` that `excluded` (null: none) lets
// through to the session's include list, in the listing's order.  Returns
// 0, or 10 when memory ran out (logged; the list is then empty).  An entry
// whose path does not fit KV_WALK_PATH_SIZE is logged and left out.
// `*list_error` receives 0, or the errno of a listing that failed for a
// reason other than absence (ENOENT, ENOTDIR) and was logged.
int kv_add_directory_entries(db_bkup_session *session, const char *dir, KvExcludeFn excluded,
                             long midnight, int *list_error);

// ---- image lists (image_lists.cpp) ----------------------------------------------------

void free_IMG_LOCK_HANDLE(db_img_lock_handle *handle);

#endif // ZOVODEVIV_INT_H
