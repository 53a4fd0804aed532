#include "catalog_walk.h"

#include "catalog/catalog.h"
#include "dir_stream.h"
#include "exit_status.h"
#include "quote.h"
#include "zovodeviv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kravncat
{

namespace
{

// What an entry is, without a stat when the file system says so.
unsigned char entry_type(const std::string &dir, const dirent *e)
{
    // Some file systems report DT_UNKNOWN for every entry, so lstat decides then. It does not
    // follow links, which matches what d_type reports.
    if (e->d_type != DT_UNKNOWN)
        return e->d_type;
    struct stat st;
    if (lstat((dir + "/" + e->d_name).c_str(), &st) != 0)
        return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode))
        return DT_DIR;
    if (S_ISREG(st.st_mode))
        return DT_REG;
    return S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
}

bool is_dot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Images are files; a link to one is what the library would open too.
bool is_image(const std::string &dir, const dirent *e)
{
    int timestamp = 0;
    // The name tests come first, so an entry with another name never costs an lstat. The timestamp
    // is required by the call but not used.
    if (is_an_image_file(e->d_name, &timestamp) == 0 || is_streams_file(e->d_name) != 0)
        return false;
    unsigned char type = entry_type(dir, e);
    return type == DT_REG || type == DT_LNK;
}

} // namespace

std::string root_dir()
{
    return catalog::paths::root;
}

std::string catalog_dir()
{
    return catalog::paths::catalog_dir;
}

std::string idirstruct_file()
{
    return catalog::paths::idirstruct_file;
}

std::string images_dir()
{
    return catalog::paths::images_dir;
}

int check_root(const char *subcommand)
{
    struct stat st;
    int err = stat(root_dir().c_str(), &st) == 0 ? 0 : errno;
    if (err == 0 && !S_ISDIR(st.st_mode))
        err = ENOTDIR;
    if (err == 0)
        return -1;
    return exit_status::fail_plain(subcommand, quote::shell(root_dir()), std::strerror(err),
                                   err == ENOENT || err == ENOTDIR ? exit_status::kNotFound
                                                                   : exit_status::kSystem);
}

std::string client_dir_of(const std::string &client)
{
    char dir[catalog::path_size];
    return catalog::client_dir_path(client.c_str(), dir, sizeof dir) ? dir : "";
}

std::string image_dir_of(const std::string &client, const std::string &image, int structure)
{
    if (client.empty() || image.empty())
        return "";
    char dir[catalog::path_size];
    catalog::PathRule rc =
        catalog::image_dir_path(client.c_str(), image.c_str(), structure, dir, sizeof dir);
    return rc == catalog::PathRule::ok ? dir : "";
}

std::string image_path_of(const std::string &client, const std::string &image, int structure)
{
    if (client.empty() || image.empty())
        return "";
    char path[catalog::path_size];
    catalog::PathRule rc =
        catalog::image_path(client.c_str(), image.c_str(), structure, path, sizeof path);
    return rc == catalog::PathRule::ok ? path : "";
}

std::string lock_file_of(const std::string &dir)
{
    return dir + "/" + catalog::dir_lock_name;
}

int lock_file_blocked(const std::string &dir)
{
    std::string lock = lock_file_of(dir);
    int err = access(lock.c_str(), W_OK) == 0 ? 0 : errno;
    // A missing lock file is created in the directory.
    if (err == ENOENT)
        err = access(dir.c_str(), W_OK) == 0 ? 0 : errno;
    // Only a refusal for lack of rights or a read-only file system counts as blocked; any other
    // error gives 0, like success.
    return err == EACCES || err == EPERM || err == EROFS ? err : 0;
}

bool is_plain_name(const std::string &name)
{
    return !name.empty() && !catalog::is_refused_name(name.c_str());
}

CatalogWalk::CatalogWalk(std::string images, int structure)
    : images_(std::move(images)), structure_(structure)
{
}

bool CatalogWalk::clients(std::vector<std::string> &out) const
{
    DirStream d = open_dir(images_);
    if (!d)
        return false;
    int err = 0;
    while (const dirent *e = next_entry(d.get(), &err))
        if (!is_dot(e->d_name) && entry_type(images_, e) == DT_DIR)
            out.emplace_back(e->d_name);
    if (err != 0) {
        errno = err;
        return false;
    }
    std::sort(out.begin(), out.end());
    return true;
}

bool CatalogWalk::image_files(const std::string &client, const std::string &dir,
                              const std::function<bool(const ImageEntry &)> &visit,
                              const std::function<void(const std::string &, int)> &unlisted) const
{
    DirStream d = open_dir(dir);
    if (!d) {
        int err = errno;
        unlisted(dir, err);
        return true;
    }
    int err = 0;
    while (const dirent *e = next_entry(d.get(), &err))
        if (is_image(dir, e) && !visit(ImageEntry{client, dir, e->d_name}))
            return false;
    if (err != 0)
        unlisted(dir, err);
    return true;
}

void CatalogWalk::images(const std::string &client,
                         const std::function<bool(const ImageEntry &)> &visit,
                         const std::function<void(const std::string &, int)> &unlisted) const
{
    std::string client_dir = images_ + "/" + client;
    if (!catalog::uses_timestamp_dirs(structure_)) {
        image_files(client, client_dir, visit, unlisted);
        return;
    }
    // The timestamp directories are few (one per million seconds); their
    // names are sorted so that a report reads in time order.
    std::vector<std::string> stamps;
    {
        DirStream d = open_dir(client_dir);
        if (!d) {
            int err = errno;
            unlisted(client_dir, err);
            return;
        }
        while (const dirent *e = readdir(d.get()))
            if (is_timestamp_dir(e->d_name) != 0 && entry_type(client_dir, e) == DT_DIR)
                stamps.emplace_back(e->d_name);
    }
    std::sort(stamps.begin(), stamps.end());
    client_dir += '/';
    for (const std::string &s : stamps)
        if (!image_files(client, client_dir + s, visit, unlisted))
            return;
}

} // namespace kravncat
