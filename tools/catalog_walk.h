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

// The installation's images directory: ROOT/quillmere/db/images.
std::string images_dir();

// A client name that names exactly one directory below the images
// directory: not empty, not "." or "..", no "/".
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
    // `structure` is the value of get_IDIRSTRUCT_val(): 1 or 2.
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
