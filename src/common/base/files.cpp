// Directory listing, directory creation and touch files.
#include "kravnbase.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Lists directories, creates directory chains and tests whether a file exists, reporting failures
// as errno values. get_dir_list gathers duplicated names in a NameArray, whose destructor frees a
// partial listing, while release hands the finished array to the caller. free_dir_list walks to
// the null entry, so it needs a terminated array of separately allocated names.
extern "C" void free_dir_list(char **list)
{
    if (list == nullptr)
        return;
    for (char **p = list; *p != nullptr; p++)
        free(*p);
    free(list);
}

namespace
{

// The growing array of a listing; owns what it holds until released.
struct NameArray {
    char **names = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    ~NameArray()
    {
        if (names == nullptr)
            return;
        for (size_t i = 0; i < count; i++)
            free(names[i]);
        free(names);
    }

    // Keeps room for one more name and the null entry.
    bool reserve_one()
    {
        // With capacity 32, a count of 30 still fits; 31 grows the array to 64.
        if (count + 2 <= capacity)
            return true;
        size_t grown = capacity == 0 ? 32 : capacity * 2;
        void *p = realloc(names, grown * sizeof *names);
        // A failed realloc leaves the old block valid, so `names` stays set for the destructor to
        // free.
        if (p == nullptr)
            return false;
        names = static_cast<char **>(p);
        capacity = grown;
        return true;
    }

    char **release()
    {
        // Needs a successful reserve_one since the last name was added; clearing `names` then
        // keeps the destructor off the array.
        names[count] = nullptr;
        char **out = names;
        names = nullptr;
        return out;
    }
};

bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

extern "C" char **get_dir_list(const char *dir, int *error)
{
    int dummy;
    if (error == nullptr)
        error = &dummy;
    if (dir == nullptr) {
        *error = EINVAL;
        return nullptr;
    }
    DIR *d = opendir(dir);
    if (d == nullptr) {
        *error = errno;
        return nullptr;
    }
    NameArray list;
    int err = 0;
    for (;;) {
        // readdir returns null both at the end and on error; only a cleared errno tells them
        // apart.
        errno = 0;
        struct dirent *ent = readdir(d);
        if (ent == nullptr) {
            err = errno;
            break;
        }
        if (is_dot_or_dotdot(ent->d_name))
            continue;
        if (!list.reserve_one()) {
            err = ENOMEM;
            break;
        }
        char *copy = strdup(ent->d_name);
        if (copy == nullptr) {
            err = ENOMEM;
            break;
        }
        list.names[list.count++] = copy;
    }
    closedir(d);
    // For an empty directory this makes the first allocation, so the caller gets an array holding
    // just the null entry and null still means failure.
    if (err == 0 && !list.reserve_one())
        err = ENOMEM;
    *error = err;
    return err == 0 ? list.release() : nullptr;
}

extern "C" int mkdirpath(const char *path, mode_t mode, int *error)
{
    int dummy;
    if (error == nullptr)
        error = &dummy;
    if (path == nullptr || path[0] == '\0') {
        *error = ENOENT;
        return -1;
    }
    char buf[PATH_MAX];
    if (Zp_strlcpy(buf, path, sizeof buf) >= sizeof buf) {
        *error = ENAMETOOLONG;
        return -1;
    }
    // Make each prefix that ends before a '/', then the whole path.
    size_t len = strlen(buf);
    // Starting at 1 skips a leading '/'. For "/a//b" this makes "/a", passes over the second
    // slash, then makes "/a//b".
    for (size_t i = 1; i <= len; i++) {
        if (buf[i] != '/' && buf[i] != '\0')
            continue;
        if (buf[i - 1] == '/')
            continue;
        char saved = buf[i];
        buf[i] = '\0';
        if (mkdir(buf, mode) != 0) {
            int err = errno;
            struct stat st;
            // EEXIST is fine only for a directory; stat follows links, so a link to a directory
            // passes too.
            if (err != EEXIST || stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) {
                *error = err == EEXIST ? ENOTDIR : err;
                return -1;
            }
        }
        buf[i] = saved;
    }
    return 0;
}

extern "C" int read_AD_HOC_config_entry(const char *dir, const char *name, void *, void *, int,
                                        void *, const char *, int)
{
    if (dir == nullptr || name == nullptr)
        return EINVAL;
    char path[PATH_MAX];
    if (Zp_snprintf(path, sizeof path, "%s/%s", dir, name) < 0)
        return ENAMETOOLONG;
    return access(path, F_OK) == 0 ? 0 : errno;
}
