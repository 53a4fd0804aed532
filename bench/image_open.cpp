// The open of an image under its directory lock, through the library and
// written out with stdio.
#include "bench.h"

#include "zovodeviv.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kb
{

namespace
{

// The open of an existing image under its directory lock, written out with
// stdio: the directory lock file opened "w+" (or, for the peer, without
// emptying it), locked, the image tested (for a write) and opened, the
// directory lock released, the image locked; then the close.
void open_by_hand(const std::string &lck, const std::string &image, bool write, bool truncate)
{
    mode_t old = umask(022);
    FILE *l = std::fopen(lck.c_str(), truncate ? "w+e" : "ae");
    umask(old);
    if (l == nullptr)
        die("open " + lck);
    set_lock(fileno(l), F_WRLCK);
    // A write open tests first whether the image is there ("r+") or is to
    // be created ("w+").
    if (write && access(image.c_str(), F_OK) != 0)
        die("missing " + image);
    FILE *img = std::fopen(image.c_str(), write ? "r+e" : "re");
    set_lock(fileno(l), F_UNLCK);
    std::fclose(l);
    if (img == nullptr)
        die("open " + image);
    set_lock(fileno(img), write ? F_WRLCK : F_RDLCK);
    set_lock(fileno(img), F_UNLCK);
    std::fclose(img);
}

const std::string kOpenDir = kRoot + "/opendir";
const std::string kOpenImage = kOpenDir + "/pol_1234567890_FULL";
const std::string kOpenLck = kOpenDir + "/.lck";

void make_open_image()
{
    if (!exists(kOpenImage)) {
        make_dirs(kOpenDir);
        touch(kOpenImage);
    }
}

} // namespace

void register_image_open()
{
    for (bool write : {false, true}) {
        int type = write ? CATIMG_LOCK_WRITE : CATIMG_LOCK_READ;
        Op lib = [type] {
            int st = 0;
            FILE *f = db_OpenImgWithLockByPath(kOpenImage.c_str(), type, 0, &st);
            if (f == nullptr)
                die("db_OpenImgWithLockByPath");
            db_CloseImgUnlock(f);
        };
        Op floor = [write] { open_by_hand(kOpenLck, kOpenImage, write, true); };
        Op kept = [write] { open_by_hand(kOpenLck, kOpenImage, write, false); };
        const std::string c = write ? "locks/open_write/1/" : "locks/open_read/1/";
        contender(c + "library", make_open_image, lib, 61, 700, 1);
        contender(c + "floor", make_open_image, floor, 61, 700, 1);
        contender(c + "peer", make_open_image, kept, 61, 700, 1);
    }
}

} // namespace kb
