// Per-image backup lists: the files that hold one catalog image, listed
// under a shared lock on the image.
//
// An image header (a name ending in ".f", possibly compressed) may keep its
// file list in a catstore list file: <image dir>/catstore/<base>.f-list,
// one path per line.  Only the last part of each line names a file, which
// lies in the same catstore directory under its plain name or under one of
// the compressed names ".Zl", ".Z", ".Zs".  Once one entry has been found
// only in compressed form, the rest of the list is taken to be compressed
// too: later entries are looked for under their compressed names alone.
//
// Every path built here must fit the 1025-byte path buffers whole.  A path
// cut to fit would name another file, so a path that does not fit, the
// compression suffix included, ends the request with 11.
//
// The existence tests of the entries are made relative to an open
// descriptor of the catstore directory, not by walking the whole path
// again for each test; the paths listed are the same.  Should that
// directory not open, the tests fall back to the whole paths.
//
// Both requests work on the static text of cat_image_path: they leave it
// shortened to the image directory, and must not run at the same time as
// another user of cat_image_path in the process.

#include "zovodeviv_int.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

constexpr char kListContext[] = "db_getImgBackupList";
constexpr char kLargeContext[] = "db_lockNCheckLargeDotf";

// A list file line is read into a buffer of this size, so a longer line is
// taken as several lines.
constexpr int kListLineSize = 1024;

const char *or_null_text(const char *text)
{
    return text != nullptr ? text : "(null)";
}

// The closing line of every failed request.
void log_request_failure(const char *context, int rc, const char *client, const char *image_id)
{
    logmsgf(CB_LOG_ERROR, context, "error %d client %s image %s", rc, or_null_text(client),
            or_null_text(image_id));
}

// The image's path from cat_image_path, or null with the status in `*rc`:
// 26 for a name the path rules refuse, 10 for any other failure (the
// allocation line carries the caller's source line).
char *image_path_of(const char *context, int line, const char *client, const char *image_id,
                    int *rc)
{
    int refused = 0;
    char *path = kv_cat_image_path(client, image_id, &refused);
    if (path != nullptr && std::strcmp(path, "NULL") != 0)
        return path;
    if (refused != 0) {
        *rc = CATBK_ERR_INVALID;
    } else {
        kv_log_alloc_failure(context, line);
        *rc = CATBK_ERR_ALLOC;
    }
    return nullptr;
}

// The errors that mean a file is not there (its directory may be missing,
// or be a file).
bool is_absence(int err)
{
    return err == ENOENT || err == ENOTDIR;
}

// A list file that is there but cannot be opened, or examined (`action`
// says which): 26.
int unreachable_list_file(const char *context, const char *action, const char *list_path, int err)
{
    KvSysError e(err);
    logmsgf(CB_LOG_ERROR, context, "Unable to %s %s: %s (%d)", action, list_path, e.text, e.num);
    return CATBK_ERR_INVALID;
}

// The list file as fopen "re" opens it, except that a FIFO or terminal
// planted in its place neither holds the open nor becomes a controlling
// terminal, and anything but a regular file fails the open
// (kv_regular_descriptor).
FILE *open_list_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || (fd = kv_regular_descriptor(fd)) < 0)
        return nullptr;
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

// Ends the image path at its last separator, leaving the image directory.
void cut_to_directory(char *path)
{
    if (char *sep = kv_last_separator(path))
        *sep = '\0';
}

using catalog::ListPath;

// The path of the catstore list file of the image `image_id` at
// `image_path`, for both requests.  For a header, `image_path` is cut to
// the image directory; a path that does not fit is logged under `context`.
ListPath catstore_list_path(const char *context, char *image_path, const char *image_id,
                            char (&out)[KV_IMAGE_PATH_SIZE])
{
    if (!catalog::is_header_name(image_id))
        return ListPath::not_header;
    cut_to_directory(image_path);
    ListPath rc = catalog::list_path(image_path, image_id, out, sizeof out);
    if (rc == ListPath::built)
        return rc;
    logmsgf(CB_LOG_ERROR, context, "Zp_snprintf() failed, image_path %s image_id %s", image_path,
            image_id);
    return ListPath::too_long;
}

// The catstore directory of one image, open for the entries' existence
// tests, with the paths of its entries: "<dir>/catstore/" is written once
// and each entry's name after it.
class Catstore
{
public:
    explicit Catstore(const char *dir) : dir_(dir)
    {
        std::size_t n = catalog::catstore_prefix(dir, path_, sizeof path_);
        prefix_ = n == 0 ? sizeof path_ : n;
        if (n != 0) {
            path_[prefix_ - 1] = '\0';
            fd_ = open(path_, KV_SEARCH_ONLY | O_DIRECTORY | O_CLOEXEC);
            path_[prefix_ - 1] = '/';
        }
    }
    ~Catstore()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Catstore(const Catstore &) = delete;
    Catstore &operator=(const Catstore &) = delete;

    // The entry's path with room for a suffix; false when it does not fit.
    bool set_entry(const char *name)
    {
        std::size_t n = std::strlen(name);
        if (prefix_ + n >= sizeof path_)
            return false;
        std::memcpy(path_ + prefix_, name, n + 1);
        len_ = prefix_ + n;
        return true;
    }

    // Puts `suffix` after the entry's name; false when it does not fit.
    bool set_suffix(const char *suffix)
    {
        return Zp_strlcpy(path_ + len_, suffix, sizeof path_ - len_) < sizeof path_ - len_;
    }

    // The image directory the catstore directory lies in.
    const char *dir() const { return dir_; }
    const char *path() const { return path_; }
    int dir_fd() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }

    // What the existence test names: the path within the open directory
    // (the directory itself for an empty name, as "<dir>/catstore/"
    // names it), or the whole path without one.
    const char *probe() const
    {
        if (fd_ < 0)
            return path_;
        return path_[prefix_] != '\0' ? path_ + prefix_ : ".";
    }

    bool exists() const { return faccessat(dir_fd(), probe(), F_OK, 0) == 0; }

private:
    const char *dir_;
    char path_[KV_IMAGE_PATH_SIZE];
    std::size_t prefix_;
    std::size_t len_ = 0;
    int fd_ = -1;
};

// Builds one list for one image: appends at the tail, so a list of n
// entries costs n appends.
class ListBuilder
{
public:
    ListBuilder() = default;
    ~ListBuilder() { free_BACKUP_LIST(head_); }
    ListBuilder(const ListBuilder &) = delete;
    ListBuilder &operator=(const ListBuilder &) = delete;

    // Appends `path`; logs and returns the status when that fails (the
    // include list has then freed itself on a lack of memory).
    int add(const char *path, int must_exist)
    {
        int rc = add_Backup_Include(&head_, &tail_, path, must_exist);
        return rc == CATBK_OK ? rc : kv_include_failed(kListContext, path, rc);
    }

    // One path per line of the list file at `list_path`, each found in the
    // catstore directory of `dir`, until the file ends or a line fails.
    int add_entries(FILE *list_file, const char *list_path, const char *dir)
    {
        Catstore catstore(dir);
        return read_entries(list_file, list_path, catstore);
    }

    // Hands the list over; the builder no longer frees it.
    backup_list *release()
    {
        backup_list *head = head_;
        head_ = tail_ = nullptr;
        return head;
    }

private:
    int read_entries(FILE *list_file, const char *list_path, Catstore &c)
    {
        char line[kListLineSize];
        for (;;) {
            std::memset(line, 0, sizeof line);
            errno = 0;
            if (std::fgets(line, kListLineSize, list_file) == nullptr)
                break;
            int rc = add_entry(line, c);
            if (rc != CATBK_OK)
                return rc;
        }
        const int err = errno;
        // A read that stopped short of the end of the file is no end of the
        // list: the backup would miss the rest of the image.
        if (std::feof(list_file) == 0 || std::ferror(list_file) != 0)
            return read_failed(list_path, err != 0 ? err : EIO);
        return CATBK_OK;
    }

    int add_entry(char *line, Catstore &c)
    {
        const char *name = catalog::list_entry_name(line);
        if (name == nullptr)
            return CATBK_ERR_LIST_ENTRY;

        if (!c.set_entry(name))
            return format_failed(c, name);
        // A suffix that does not fit is never tried cut.
        for (const char *suffix : lookup_.candidates()) {
            if (!c.set_suffix(suffix))
                return format_failed(c, name);
            if (c.exists()) {
                lookup_.found(suffix);
                return add_found(c);
            }
        }
        return CATBK_ERR_OPEN;
    }

    // Adds the entry found; its addition tests it once more, as every
    // addition to an include list does.
    int add_found(const Catstore &c)
    {
        int rc = kv_add_include_at(&head_, &tail_, c.dir_fd(), c.probe(), c.path(), 0);
        return rc == CATBK_OK ? rc : kv_include_failed(kListContext, c.path(), rc);
    }

    static int format_failed(const Catstore &c, const char *name)
    {
        logmsgf(CB_LOG_ERROR, kListContext, "Zp_snprintf() failed, image_path %s pt %s", c.dir(),
                name);
        return CATBK_ERR_SYSCALL;
    }

    static int read_failed(const char *list_path, int err)
    {
        if (err == ENOMEM) {
            kv_log_alloc_failure(kListContext, __LINE__);
            return CATBK_ERR_ALLOC;
        }
        KvSysError e(err);
        logmsgf(CB_LOG_ERROR, kListContext, "Unable to read %s: %s (%d)", list_path, e.text, e.num);
        return CATBK_ERR_INVALID;
    }

    backup_list *head_ = nullptr;
    backup_list *tail_ = nullptr;
    catalog::EntryLookup lookup_;
};

// Lists the files of the image opened at `image_path` (which ends up as
// its directory) into `*head`.
int build_image_list(char *image_path, const char *image_id, backup_list **head)
{
    ListBuilder list;
    int rc = list.add(image_path, 1);
    if (rc != CATBK_OK)
        return rc;

    char list_path[KV_IMAGE_PATH_SIZE];
    ListPath found = catstore_list_path(kListContext, image_path, image_id, list_path);
    if (found == ListPath::too_long)
        return CATBK_ERR_SYSCALL;
    if (found == ListPath::not_header) {
        *head = list.release();
        return CATBK_OK;
    }

    // A list file that is not there means the header keeps no list.  One
    // that is there but does not open (no memory, no access, no descriptor
    // left) fails the request: handing out the header alone would leave the
    // rest of a large image out of its backup.
    KvStreamGuard list_file(open_list_file(list_path));
    if (list_file.get() == nullptr) {
        int err = errno;
        if (err == ENOMEM) {
            kv_log_alloc_failure(kListContext, __LINE__);
            return CATBK_ERR_ALLOC;
        }
        if (!is_absence(err))
            return unreachable_list_file(kListContext, "open", list_path, err);
        *head = list.release();
        return CATBK_OK;
    }
    rc = list.add(list_path, 0);
    if (rc == CATBK_OK)
        rc = list.add_entries(list_file.get(), list_path, image_path);
    if (rc != CATBK_OK)
        return rc;
    *head = list.release();
    return CATBK_OK;
}

// Allocates the handle, finds the image's path and opens the image locked
// for reading: the first steps of both requests.  Null with the status in
// `*rc` when one of them fails; nothing is then left allocated or locked.
db_img_lock_handle *lock_image(const char *context, const char *client, const char *image_id,
                               char **image_path, int *rc)
{
    auto *handle = static_cast<db_img_lock_handle *>(std::calloc(1, sizeof(db_img_lock_handle)));
    if (handle == nullptr) {
        kv_log_alloc_failure(context, __LINE__);
        *rc = CATBK_ERR_ALLOC;
        return nullptr;
    }
    *image_path = image_path_of(context, __LINE__, client, image_id, rc);
    if (*image_path != nullptr)
        handle->image_file = db_OpenImgWithLockByPath(*image_path, CATIMG_LOCK_READ, 0, rc);
    if (handle->image_file == nullptr) {
        std::free(handle);
        return nullptr;
    }
    return handle;
}

// Every failed request ends here: the image released and the handle freed
// (when there is one), the status stored, the closing line written.
db_img_lock_handle *fail_request(const char *context, db_img_lock_handle *handle, int rc,
                                 int *status, const char *client, const char *image_id)
{
    if (handle != nullptr)
        (void)db_freeImgBackupList(handle);
    if (status != nullptr)
        *status = rc;
    log_request_failure(context, rc, client, image_id);
    return nullptr;
}

} // namespace

void free_IMG_LOCK_HANDLE(db_img_lock_handle *handle)
{
    if (handle == nullptr)
        return;
    if (handle->file_list != nullptr)
        free_BACKUP_LIST(handle->file_list);
    std::free(handle);
}

extern "C" db_img_lock_handle *db_getImgBackupList(const char *client, const char *image_id,
                                                   backup_list **list, int *status)
{
    // A list on entry would be appended to from an empty tail: refused.
    if (list == nullptr || *list != nullptr)
        return fail_request(kListContext, nullptr, CATBK_ERR_INVALID, status, client, image_id);
    int rc = CATBK_OK;
    char *image_path = nullptr;
    db_img_lock_handle *handle = lock_image(kListContext, client, image_id, &image_path, &rc);
    if (handle == nullptr)
        return fail_request(kListContext, nullptr, rc, status, client, image_id);
    backup_list *head = nullptr;
    rc = build_image_list(image_path, image_id, &head);
    if (rc != CATBK_OK)
        return fail_request(kListContext, handle, rc, status, client, image_id);
    handle->file_list = head;
    *list = head;
    return handle;
}

extern "C" int db_freeImgBackupList(db_img_lock_handle *handle)
{
    if (handle == nullptr)
        return CATBK_OK;
    int rc = db_CloseImgUnlock(handle->image_file);
    handle->image_file = nullptr;
    free_IMG_LOCK_HANDLE(handle);
    return rc;
}

extern "C" db_img_lock_handle *db_lockNCheckLargeDotf(const char *client, const char *image_id,
                                                      int *status, int *is_large)
{
    int rc = CATBK_OK;
    char *image_path = nullptr;
    db_img_lock_handle *handle = lock_image(kLargeContext, client, image_id, &image_path, &rc);
    if (handle == nullptr)
        return fail_request(kLargeContext, nullptr, rc, status, client, image_id);

    char list_path[KV_IMAGE_PATH_SIZE];
    ListPath kind = catstore_list_path(kLargeContext, image_path, image_id, list_path);
    if (kind == ListPath::not_header)
        return handle;
    if (kind == ListPath::too_long) {
        rc = CATBK_ERR_SYSCALL;
    } else {
        // Only the plain name counts: a compressed list file is no list.  A
        // name that cannot be examined is no answer either way.
        int found = access(list_path, F_OK) == 0 ? 1 : 0;
        int err = found != 0 ? 0 : errno;
        if (found == 0 && !is_absence(err)) {
            rc = unreachable_list_file(kLargeContext, "examine", list_path, err);
        } else {
            if (is_large != nullptr)
                *is_large = found;
            return handle;
        }
    }
    // A failure after the image was locked answers "not large".
    if (is_large != nullptr)
        *is_large = 0;
    return fail_request(kLargeContext, handle, rc, status, client, image_id);
}
