// The lock engine: one byte locked and unlocked through the library and
// by hand.
#include "bench.h"

#include "zovodeviv.h"

#include <cstdio>
#include <fcntl.h>

namespace kb
{

namespace
{

// The file both contenders lock, opened once for the process.
struct PairFile {
    FILE *file;
    CatLock lock;
};

PairFile &pair_file()
{
    static PairFile *held = [] {
        const std::string path = kRoot + "/lockpair";
        touch(path);
        FILE *f = std::fopen(path.c_str(), "r+e");
        if (f == nullptr)
            die("open " + path);
        return new PairFile{f, CatLock{f, false, nullptr}};
    }();
    return *held;
}

} // namespace

void register_lock_pair()
{
    Op lib = [] {
        CatLock *lock = &pair_file().lock;
        db_Imglock(lock, CATIMG_LOCK_WRITE, 0, 1, 0);
        db_ImgUnlock(lock, 0);
    };
    Op raw = [] {
        int fd = fileno(pair_file().file);
        set_lock(fd, F_WRLCK);
        set_lock(fd, F_UNLCK);
    };
    contender("locks/pair/1/library", nothing, lib, 61, 10000, 1);
    contender("locks/pair/1/floor", nothing, raw, 61, 10000, 1);
}

} // namespace kb
