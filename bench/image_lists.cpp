// The image list of a header against reading its list file and testing
// each entry by hand.
#include "bench.h"

#include "zovodeviv.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kb
{

namespace
{

const std::string kImageDir = kCatalog + "/images/c1/1234000000";
const std::string kCatstore = kImageDir + "/catstore";
constexpr long kListEntries = 100000;

std::string list_image(bool compressed)
{
    return compressed ? "pol_1234567891_FULL.f" : "pol_1234567890_FULL.f";
}

// One image header per kind, with a catstore list file of kListEntries
// lines; the plain image's entries are plain files, the other's exist only
// compressed (".Zl").
void make_image_lists()
{
    place_catalog(kListsCatalog);
    const std::string marker = kRoot + "/fixture-lists";
    if (exists(marker))
        return;
    make_dirs(kCatstore);
    for (bool compressed : {false, true}) {
        touch(kImageDir + "/" + list_image(compressed));
        std::string list_path = kCatstore + "/" + list_image(compressed) + "-list";
        FILE *list = std::fopen(list_path.c_str(), "we");
        if (list == nullptr)
            die("create " + list_path);
        for (long i = 0; i < kListEntries; i++) {
            std::string name = (compressed ? "zfrag_" : "frag_") + std::to_string(i);
            std::fprintf(list, "/var/backup/source/dir/%s\n", name.c_str());
            touch(kCatstore + "/" + name + (compressed ? ".Zl" : ""));
        }
        std::fclose(list);
    }
    touch(marker);
}

// The floor: the list file read line by line and each entry's absolute
// path tested twice (found, then tested again when it is added).
void list_floor(const std::string &list_path, const char *suffix)
{
    FILE *f = std::fopen(list_path.c_str(), "re");
    if (f == nullptr)
        die("open " + list_path);
    char line[1024];
    char path[PATH_MAX];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        const char *name = std::strrchr(line, '/');
        name = name != nullptr ? name + 1 : line;
        std::snprintf(path, sizeof path, "%s/%s%s", kCatstore.c_str(), name, suffix);
        if (access(path, F_OK) == 0)
            (void)access(path, F_OK);
    }
    std::fclose(f);
}

void image_list(const std::string &image)
{
    backup_list *list = nullptr;
    int st = 0;
    db_img_lock_handle *h = db_getImgBackupList("c1", image.c_str(), &list, &st);
    if (h == nullptr)
        die("db_getImgBackupList status " + std::to_string(st));
    db_freeImgBackupList(h);
}

// The per-entry cost of the image list at smaller sizes, for the chart:
// lists of the first n lines of the plain list.
void make_short_list(const std::string &image, long n)
{
    make_image_lists();
    if (exists(kImageDir + "/" + image))
        return;
    std::string list_path = kCatstore + "/" + image + "-list";
    FILE *f = std::fopen(list_path.c_str(), "we");
    if (f == nullptr)
        die("create " + list_path);
    for (long i = 0; i < n; i++)
        std::fprintf(f, "/var/backup/source/dir/frag_%ld\n", i);
    std::fclose(f);
    touch(kImageDir + "/" + image);
}

} // namespace

void register_image_lists()
{
    for (bool compressed : {false, true}) {
        const std::string image = list_image(compressed);
        const std::string list_path = kCatstore + "/" + image + "-list";
        const char *suffix = compressed ? ".Zl" : "";
        const std::string c = std::string(compressed ? "lists/compressed/" : "lists/plain/") +
                              std::to_string(kListEntries) + "/";
        const double per = static_cast<double>(kListEntries);
        contender(
            c + "library", make_image_lists, [image] { image_list(image); }, 15, 1, per);
        contender(
            c + "floor", make_image_lists, [list_path, suffix] { list_floor(list_path, suffix); },
            15, 1, per);
    }
}

void register_image_list_sizes()
{
    for (long n : {10000L, 30000L}) {
        const std::string image = "pol_12345" + std::to_string(10000 + n / 10000) + "_FULL.f";
        const std::string list_path = kCatstore + "/" + image + "-list";
        Setup make = [image, n] { make_short_list(image, n); };
        const std::string c = "lists/plain/" + std::to_string(n) + "/";
        const double per = static_cast<double>(n);
        contender(
            c + "library", make, [image] { image_list(image); }, 7, 1, per);
        contender(
            c + "floor", make, [list_path] { list_floor(list_path, ""); }, 7, 1, per);
    }
}

} // namespace kb
