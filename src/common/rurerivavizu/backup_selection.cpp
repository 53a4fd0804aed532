// Starting and ending a catalog backup: the selection walk.
//
// The walk is a fixed order of fixed paths and directory listings under the
// installation root.  It locks, creates and changes nothing: the catalog
// stays in use while it runs, so every path is tested for existence at the
// moment it is added and one that is gone by then is left out silently.
//
// Failure policy.  A lack of memory ends the call with 10, wherever it
// happens: in the session, in an addition, in a directory listing, even in
// the open of the structure file.  A smaller selection than the one asked
// for must never pass for a whole one, since the backup it drives would then
// look complete.  For the same reason an entry whose path does not fit the
// walk's buffer is reported, never added under a cut name.  A missing
// directory contributes nothing; one that cannot be listed is logged and
// passed over, except the error directory, whose failure ends the call; an
// unexpected failure to examine one of the two linked paths ends it too.
//
// Listed entries and the existence test.  Testing each entry's absolute
// path makes the kernel walk the whole path again for every entry, which
// is nearly all of the walk's time.  The listing already says what each
// entry is, so the walk checks once per directory that it may search it
// with the real IDs (access(dir, X_OK), the permission every per-entry
// test needs), and then adds an entry the listing reports as a file, a
// directory or any other type without testing it.  An entry that may
// lead elsewhere or that the file system does not type (a symbolic link,
// DT_UNKNOWN) is tested as before, and so is every entry of a directory
// that the check refuses.
//
// Mount points.  The listing types an entry by what lies under a mount,
// not by what is mounted on it: a dead network or user-space mount, or one
// closed to other users, is listed as a plain directory, yet the test of
// its path fails.  So the walk reads the caller's mount table once per
// call, keeps the mount points that lie directly in a directory it lists
// (usually none), and tests exactly those entries as well.  A directory is
// matched by the path the kernel gives its open descriptor, the way the
// table names mount points (links resolved, from the process's root);
// where the table cannot be read, or a listed directory's path cannot be
// had, every entry of that directory is tested.  The outcome and the
// lines are thus the per-entry test's.  The one difference is under
// concurrent change: an entry removed, or a mount made, between the
// table's reading, the listing and the addition may be listed now; the
// backup copes with files that vanish after the list is built anyway.
//
// Each directory is read while it is walked, never held whole, so the
// walk's memory is the list it builds.  A listing that fails halfway
// takes back what it added: a passed-over directory contributes nothing,
// as when it cannot be opened at all.
#include "zovodeviv_int.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{

constexpr const char *const kVarNames[] = {"global", "lirnd",      "tkpurger", "ravld",
                                           "tmp",    "host_cache", nullptr};
constexpr const char *const kVarEndings[] = {".ior", ".ior.mgr", nullptr};
constexpr const char *const kCatalogNames[] = {"images", "media", "jobs", "error", nullptr};
constexpr char kErrorLockName[] = "errordb.lock";
// The caller's own mount table: the mounts its paths see.
constexpr char kMountTable[] = "/proc/self/mountinfo";

bool var_excluded(const char *name, long)
{
    return array_contains(name, kVarNames) != 0 || array_contains_extension(name, kVarEndings) != 0;
}

bool catalog_excluded(const char *name, long)
{
    return array_contains(name, kCatalogNames) != 0;
}

// A current log is "log_N" or "log_N_en" with N from the start of the
// backup's day on: the error log still being written, which the next
// backup will take whole.
bool is_current_log(const char *name, long midnight)
{
    int number = 0;
    int consumed = 0;
    if (Zp_sscanf(name, "log_%d%n", &number, sizeof number, &consumed, sizeof consumed) != 1)
        return false;
    if (static_cast<long>(number) < midnight)
        return false;
    const char *rest = name + consumed;
    return rest[0] == '\0' || std::strcmp(rest, "_en") == 0;
}

bool error_excluded(const char *name, long midnight)
{
    return std::strcmp(name, kErrorLockName) == 0 || is_current_log(name, midnight);
}

using SessionGuard = KvOwned<db_bkup_session, free_DB_BKUP_SESSION>;
using DirGuard = KvOwned<DIR, closedir>;

// Adds `path` to the session's list.  Only a lack of memory fails, and the
// list is then already empty.
int add_path(db_bkup_session *s, const char *path)
{
    int rc = add_Backup_Include(&s->list_head, &s->list_tail, path, 0);
    return rc == CATBK_OK ? rc : kv_include_failed("db_startBackup", path, rc);
}

// Appends `path` (of strlen `len`), known to exist, to the session's list;
// fails as add_path does.
int append_path(db_bkup_session *s, const char *path, std::size_t len)
{
    int rc = kv_append_include(&s->list_head, &s->list_tail, path, len);
    return rc == CATBK_OK ? rc : kv_include_failed("db_startBackup", path, rc);
}

// When `path` is a symbolic link, adds what it resolves to; the link itself
// was added before.  A missing path is nothing to follow; any other failure
// to examine it ends the call with its errno.
int add_link_target(db_bkup_session *s, const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        int err = errno;
        if (err == ENOENT)
            return CATBK_OK;
        logmsgf(CB_LOG_ERROR, "db_startBackup", "lstat(%s) failed (%d)", path, err);
        return err;
    }
    if (!S_ISLNK(st.st_mode))
        return CATBK_OK;
    char resolved[KV_WALK_PATH_SIZE];
    resolve_path(path, resolved);
    logmsgf(CB_LOG_DEBUG, "db_startBackup", "%s resolves to %s", path, resolved);
    return add_path(s, resolved);
}

struct PassedOverListing {
    const char *dir;
    KvExcludeFn excluded;
};

// Steps of the walk after the session exists.  Returns the status the call
// ends with.
int select_catalog_files(db_bkup_session *s)
{
    int rc = add_path(s, kv_path::vm_conf_file);
    if (rc == CATBK_OK)
        rc = add_path(s, kv_path::vault_sessions_dir);
    if (rc == CATBK_OK)
        rc = add_path(s, kv_path::config_parameters_file);
    if (rc == CATBK_OK)
        rc = add_link_target(s, kv_path::vault_sessions_dir);
    if (rc == CATBK_OK)
        rc = add_path(s, kv_path::global_dir);
    if (rc == CATBK_OK)
        rc = add_link_target(s, kv_path::global_dir);
    if (rc != CATBK_OK)
        return rc;

    // The var, catalog and restart listings are passed over when they fail
    // (logged, contributing nothing); only the error directory's failure
    // ends the call.
    const PassedOverListing passed_over[] = {{kv_path::var_dir, var_excluded},
                                             {kv_path::catalog_dir, catalog_excluded},
                                             {kv_path::restart_dir, nullptr}};
    // The mount table is matched by these very pointers (index_of).
    const char *const listed[] = {passed_over[0].dir, passed_over[1].dir, passed_over[2].dir,
                                  kv_path::error_dir};
    KvMountPoints mounts;
    rc = mounts.read(listed, sizeof listed / sizeof listed[0], "db_startBackup");
    if (rc != CATBK_OK)
        return rc;

    for (const PassedOverListing &l : passed_over) {
        int ignored_failure = 0;
        rc = kv_add_directory_entries(s, l.dir, l.excluded, 0, &mounts, &ignored_failure);
        if (rc != CATBK_OK)
            return rc;
    }

    rc = add_Backup_Include(&s->list_head, &s->list_tail, kv_path::images_dir, 0);
    if (rc != CATBK_OK)
        return rc;

    long midnight = static_cast<long>(get_midnight(static_cast<time_t>(s->backup_time)));
    int error_dir_failure = 0;
    rc = kv_add_directory_entries(s, kv_path::error_dir, error_excluded, midnight, &mounts,
                                  &error_dir_failure);
    if (rc != CATBK_OK)
        return rc;
    return error_dir_failure;
}

bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether the listing's type of an entry leaves its existence open: a
// symbolic link may dangle, and DT_UNKNOWN tells nothing.
bool type_needs_test(const struct dirent *entry)
{
#ifdef _DIRENT_HAVE_D_TYPE
    return entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
#else
    (void)entry;
    return true;
#endif
}

// The path of each entry of one directory: the directory and "/" are
// copied once, each name after them.
class EntryPath
{
public:
    explicit EntryPath(const char *dir) : prefix_(std::strlen(dir) + 1)
    {
        if (prefix_ < sizeof path_) {
            std::memcpy(path_, dir, prefix_ - 1);
            path_[prefix_ - 1] = '/';
        }
    }

    // False when the entry's path would not fit the walk's buffer.
    bool set(const char *name, std::size_t *len)
    {
        std::size_t n = std::strlen(name);
        if (prefix_ + n >= sizeof path_)
            return false;
        std::memcpy(path_ + prefix_, name, n + 1);
        *len = prefix_ + n;
        return true;
    }

    const char *text() const { return path_; }

private:
    std::size_t prefix_;
    char path_[KV_WALK_PATH_SIZE];
};

// A listing that could not be made or read to its end: 10 for a lack of
// memory, else 0, with the failure logged and kept in `*list_error`
// unless the directory is missing or no directory.
int listing_failed(const char *dir, int err, int *list_error)
{
    if (err == ENOMEM) {
        kv_log_alloc_failure("db_startBackup", __LINE__);
        return CATBK_ERR_ALLOC;
    }
    if (err != ENOENT && err != ENOTDIR) {
        KvSysError e(err);
        logmsgf(CB_LOG_ERROR, "db_startBackup", "get_dir_list(%s) failed, %s (%d)", dir, e.text,
                e.num);
        *list_error = err;
    }
    return CATBK_OK;
}

// Adds the entries of the open listing of `dir` as they are read; a read
// that fails leaves its errno in `*read_error` and what was added so far
// in the list.
int add_listed_entries(db_bkup_session *s, DIR *listing, const char *dir, KvExcludeFn excluded,
                       long midnight, const KvMountPoints *mounts, int *read_error)
{
    // Whether every entry gets the per-entry test is fixed for the directory.
    const bool test_every_entry = access(dir, X_OK) != 0 || mounts == nullptr;
    const int mounts_index = mounts != nullptr ? mounts->index_of(dir) : -1;
    auto must_test = [&](const struct dirent *entry) {
        return test_every_entry || type_needs_test(entry) ||
               mounts->maybe_mounted(mounts_index, entry->d_name);
    };
    EntryPath path(dir);
    for (;;) {
        errno = 0;
        const struct dirent *entry = readdir(listing);
        if (entry == nullptr) {
            *read_error = errno;
            return CATBK_OK;
        }
        const char *name = entry->d_name;
        if (is_dot_or_dotdot(name) || (excluded != nullptr && excluded(name, midnight)))
            continue;
        std::size_t len = 0;
        if (!path.set(name, &len)) {
            logmsgf(CB_LOG_ERROR, "db_startBackup",
                    "entry %s of %s left out: its path is longer than %d characters", name, dir,
                    static_cast<int>(KV_WALK_PATH_SIZE - 1));
            continue;
        }
        int rc = must_test(entry) ? add_path(s, path.text()) : append_path(s, path.text(), len);
        if (rc != CATBK_OK)
            return rc;
    }
}

// The whole call but the hand-back: the new session through `out`, or a
// failure status with nothing left allocated.
int start_backup(const char *label, const char *image_name_part, int backup_time,
                 const char *schedule_type, long caller_value, db_bkup_session **out)
{
    if (label == nullptr || image_name_part == nullptr || schedule_type == nullptr) {
        logmsgf(CB_LOG_ERROR, "db_startBackup",
                "invalid argument: null label, image name part or schedule type (%d)",
                CATBK_ERR_INVALID);
        return CATBK_ERR_INVALID;
    }

    // The open of the structure file allocates its stream; an open that
    // failed for lack of memory is that allocation failing.
    int id = g_IDIRSTRUCT.load(std::memory_order_relaxed);
    if (kv_read_image_dir_id(&id) == ENOMEM) {
        kv_log_alloc_failure("db_startBackup", __LINE__);
        return CATBK_ERR_ALLOC;
    }
    g_IDIRSTRUCT.store(id, std::memory_order_relaxed);

    // The session records the start as a 32-bit count of seconds.
    long start_time = static_cast<long>(static_cast<std::int32_t>(time(nullptr)));
    SessionGuard session(init_DB_BKUP_SESSION(label, image_name_part, backup_time, caller_value,
                                              start_time, schedule_type));
    if (session.get() == nullptr) {
        kv_log_alloc_failure("db_startBackup", __LINE__);
        return CATBK_ERR_ALLOC;
    }
    int rc = select_catalog_files(session.get());
    if (rc == CATBK_OK)
        *out = session.release();
    return rc;
}

// ---- the mount table --------------------------------------------------------------

bool is_octal(char c)
{
    return c >= '0' && c <= '7';
}

// The table writes a space, a tab, a newline and a backslash in a path as
// a backslash and three octal digits; this undoes that in place.
void unescape_mount_path(char *text)
{
    char *out = text;
    for (const char *in = text; *in != '\0';) {
        if (in[0] == '\\' && is_octal(in[1]) && is_octal(in[2]) && is_octal(in[3])) {
            *out++ = static_cast<char>(((in[1] - '0') << 6) | ((in[2] - '0') << 3) | (in[3] - '0'));
            in += 4;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// The mount point of one line of the table (its fifth field), unescaped in
// place; null when the line has fewer fields than every line has.
char *mount_point_of(char *line)
{
    char *field = line;
    for (int i = 0; i < 4; i++) {
        field = std::strchr(field, ' ');
        if (field == nullptr)
            return nullptr;
        field++;
    }
    char *end = std::strchr(field, ' ');
    if (end == nullptr)
        return nullptr;
    *end = '\0';
    unescape_mount_path(field);
    return field;
}

// Splits an absolute `path` into its directory (written over the last
// separator; "/" for a top-level name) and its last name, returned.  Null
// for the root and for a path without a separator.
const char *split_last_name(char *path, const char **parent)
{
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0')
        return nullptr;
    *parent = slash == path ? "/" : path;
    *slash = '\0';
    return slash + 1;
}

// The path of the directory `dir` as the kernel names it, the way the mount
// table names mount points: links and "." resolved, from the process's
// root.  The kernel resolves it in one walk, where a component-by-component
// resolution would cost a walk per component.  Malloc'd; null with errno
// set when it cannot be had (no listing could be made of an unreadable
// directory either).
char *kernel_path_of(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    char link[64];
    char path[PATH_MAX];
    ssize_t n = -1;
    if (Zp_snprintf(link, sizeof link, "/proc/self/fd/%d", fd) > 0)
        n = readlink(link, path, sizeof path);
    int err = errno;
    close(fd);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
        errno = n < 0 ? err : ENAMETOOLONG;
        return nullptr;
    }
    path[n] = '\0';
    return strdup(path);
}

// The kernel's paths of the directories, each null when it cannot be had;
// freed with the record.
struct DirPaths {
    char *paths[KvMountPoints::max_dirs] = {};
    ~DirPaths()
    {
        for (char *p : paths)
            std::free(p);
    }
};

} // namespace

// One mounted-on entry; its name follows the record in the same block.
struct KvMountPoints::Name {
    Name *next;
    char *text;
};

KvMountPoints::~KvMountPoints()
{
    for (std::size_t i = 0; i < count_; i++) {
        for (Name *n = dirs_[i].mounted; n != nullptr;) {
            Name *next = n->next;
            std::free(n);
            n = next;
        }
    }
}

int KvMountPoints::read(const char *const *dirs, std::size_t count, const char *context)
{
    count_ = count < max_dirs ? count : max_dirs;
    DirPaths paths;
    for (std::size_t i = 0; i < count_; i++) {
        dirs_[i].path = dirs[i];
        errno = 0;
        paths.paths[i] = kernel_path_of(dirs[i]);
        int err = errno;
        if (paths.paths[i] == nullptr && err == ENOMEM) {
            kv_log_alloc_failure(context, __LINE__);
            return CATBK_ERR_ALLOC;
        }
    }
    int err = scan_table(paths.paths);
    if (err == ENOMEM) {
        kv_log_alloc_failure(context, __LINE__);
        return CATBK_ERR_ALLOC;
    }
    for (std::size_t i = 0; i < count_; i++)
        dirs_[i].known = err == 0 && paths.paths[i] != nullptr;
    return CATBK_OK;
}

// Reads the table line by line, keeping the mount points whose directory
// is one of `dir_paths`.  Returns 0 when the table was read to its end,
// else the errno of the failure (EINVAL for a line that is no table line).
// The stream's buffer is the caller's, so that opening it is its only
// allocation besides the line.
int KvMountPoints::scan_table(char *const *dir_paths)
{
    char buffer[4096];
    KvStreamGuard table(std::fopen(kMountTable, "re"));
    if (table == nullptr) {
        int err = errno;
        return err != 0 ? err : ENOENT;
    }
    std::setvbuf(table.get(), buffer, _IOFBF, sizeof buffer);
    char *raw = nullptr;
    std::size_t cap = 0;
    int err = 0;
    for (;;) {
        errno = 0;
        ssize_t n = getline(&raw, &cap, table.get());
        int read_err = errno;
        if (n < 0) {
            if (std::ferror(table.get()) != 0 || std::feof(table.get()) == 0)
                err = read_err != 0 ? read_err : EIO;
            break;
        }
        char *mount_point = mount_point_of(raw);
        if (mount_point == nullptr) {
            err = EINVAL;
            break;
        }
        err = keep_if_listed(mount_point, dir_paths);
        if (err != 0)
            break;
    }
    std::free(raw);
    table.reset();
    return err;
}

// Keeps `mount_point` (modified) when it lies directly in one of
// `dir_paths`; ENOMEM when it cannot be kept.
int KvMountPoints::keep_if_listed(char *mount_point, char *const *dir_paths)
{
    const char *parent = nullptr;
    const char *name = split_last_name(mount_point, &parent);
    if (name == nullptr)
        return 0;
    for (std::size_t i = 0; i < count_; i++) {
        if (dir_paths[i] == nullptr || std::strcmp(parent, dir_paths[i]) != 0)
            continue;
        if (keep(i, name) != 0)
            return ENOMEM;
    }
    return 0;
}

// Notes that something is mounted on the entry `name` of directory `index`;
// ENOMEM when the note cannot be had.
int KvMountPoints::keep(std::size_t index, const char *name)
{
    std::size_t len = std::strlen(name);
    auto *n = static_cast<Name *>(std::malloc(sizeof(Name) + len + 1));
    if (n == nullptr)
        return ENOMEM;
    n->text = reinterpret_cast<char *>(n + 1);
    std::memcpy(n->text, name, len + 1);
    n->next = dirs_[index].mounted;
    dirs_[index].mounted = n;
    return 0;
}

int KvMountPoints::index_of(const char *dir) const
{
    for (std::size_t i = 0; i < count_; i++)
        if (dirs_[i].path == dir)
            return static_cast<int>(i);
    return -1;
}

bool KvMountPoints::maybe_mounted(int index, const char *name) const
{
    if (index < 0 || !dirs_[index].known)
        return true;
    for (const Name *n = dirs_[index].mounted; n != nullptr; n = n->next)
        if (std::strcmp(n->text, name) == 0)
            return true;
    return false;
}

int kv_add_directory_entries(db_bkup_session *session, const char *dir, KvExcludeFn excluded,
                             long midnight, const KvMountPoints *mounts, int *list_error)
{
    *list_error = 0;
    DirGuard listing(opendir(dir));
    if (listing == nullptr) {
        int err = errno;
        return listing_failed(dir, err, list_error);
    }
    backup_list *mark = session->list_tail;
    int read_error = 0;
    int rc =
        add_listed_entries(session, listing.get(), dir, excluded, midnight, mounts, &read_error);
    if (rc != CATBK_OK || read_error == 0)
        return rc;
    kv_drop_includes_after(&session->list_head, &session->list_tail, mark);
    return listing_failed(dir, read_error, list_error);
}

extern "C" db_bkup_session *db_startBackup(const char *label, const char *image_name_part,
                                           int backup_time, const char *schedule_type,
                                           long caller_value, void *unused, backup_list **list,
                                           int *status)
{
    (void)unused;
    db_bkup_session *session = nullptr;
    int rc =
        start_backup(label, image_name_part, backup_time, schedule_type, caller_value, &session);
    if (status != nullptr)
        *status = rc;
    if (rc != CATBK_OK)
        return nullptr;
    if (list != nullptr)
        *list = session->list_head;
    return session;
}

extern "C" int db_endBackup(db_bkup_session *session)
{
    free_DB_BKUP_SESSION(session);
    return CATBK_OK;
}
