// The images directory as the catalog's readers meet it, one entry at a
// time.
//
// verify and the locks fallback both need "every image of this client in
// the structure in force".  The walk recognises what it meets only through
// the library's classifiers (is_timestamp_dir, is_an_image_file,
// is_streams_file), so a name rule never lives twice.  It reads each
// directory with readdir and hands out one image at a time: a client of
// 100,000 images costs one directory stream, not a list of its names.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace kravncat
{

// The installation's paths, built here only: its root, the catalog
// directory ROOT/quillmere/db, the structure file in it and the images
// directory ROOT/quillmere/db/images.
std::string root_dir();
std::string catalog_dir();
std::string idirstruct_file();
std::string images_dir();

// A subcommand that reads the catalog starts here: a missing installation
// root is an error ("kravncat: SUBCOMMAND: ROOT: REASON", exit 3, or 6 when
// it cannot be examined), never an empty answer.  Returns -1 when the root
// is there.
int check_root(const char *subcommand);

// The directory of `client` in the images directory; "" when its path
// would not fit.
std::string client_dir_of(const std::string &client);

// The directory that holds the image file `image` of `client` in the
// structure `structure`, as the library computes it (whether or not the
// file is there); "" for names the library refuses or cannot place.
std::string image_dir_of(const std::string &client, const std::string &image, int structure);
// The path of that image file, as the library opens it; "" likewise, and
// for a path that would not fit, which the library refuses too.
std::string image_path_of(const std::string &client, const std::string &image, int structure);

// The errno for good of the directory lock file that every open of an
// image in `dir` takes first (DIR/.lck, opened for writing and created
// when missing): EACCES, EPERM or EROFS when the open can never succeed
// for this user, 0 when it may.  Retrying such an open only spends the
// lock policy's whole wait.
int lock_file_blocked(const std::string &dir);
// The path of that lock file.
std::string lock_file_of(const std::string &dir);

// A client name that names exactly one directory below the images
// directory: not empty and not refused by the catalog's rule (".", "..",
// "/" or "\").
bool is_plain_name(const std::string &name);

// One image file the walk found.
struct ImageEntry {
    const std::string &client;
    const std::string &dir; // the directory that holds it
    const char *name;       // its file name in that directory
};

class CatalogWalk
{
public:
    // `structure` is the value of get_IDIRSTRUCT_val(), one that
    // catalog::structure_supported() accepts.
    CatalogWalk(std::string images, int structure);

    // The client directories, sorted by name; false with errno set when
    // the images directory cannot be listed.
    bool clients(std::vector<std::string> &out) const;

    // Calls `visit` for every image file of `client`, in directory order;
    // `visit` returns false to stop.  A directory that cannot be listed is
    // passed to `unlisted` with its errno, and the walk goes on.
    void images(const std::string &client, const std::function<bool(const ImageEntry &)> &visit,
                const std::function<void(const std::string &dir, int err)> &unlisted) const;

private:
    // Lists the image files of one directory; false when `visit` stopped.
    bool image_files(const std::string &client, const std::string &dir,
                     const std::function<bool(const ImageEntry &)> &visit,
                     const std::function<void(const std::string &, int)> &unlisted) const;

    std::string images_;
    int structure_;
};

} // namespace kravncat
