// Stand-alone lock files, kept and removed, through the library, by hand
// and by the peers that make lock files.
#include "bench.h"

#include "zovodeviv.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef KRAVN_HAVE_LIBLOCKFILE
#include <lockfile.h>
#endif

namespace kb
{

namespace
{

// The calls of a stand-alone lock by hand: open "a+", lock, the identity
// check (the path still names the locked file), and at release the
// removal while the lock holds, unlock, close.
void lock_file_by_hand(const std::string &path, bool remove)
{
    FILE *f = std::fopen(path.c_str(), "a+e");
    if (f == nullptr)
        die("open " + path);
    set_lock(fileno(f), F_WRLCK);
    struct stat held {
    }, named{};
    fstat(fileno(f), &held);
    stat(path.c_str(), &named);
    if (remove)
        unlink(path.c_str());
    set_lock(fileno(f), F_UNLCK);
    std::fclose(f);
}

const std::string kLockFileDir = kRoot + "/lockfiles";

void make_lock_file_dir()
{
    make_dirs(kLockFileDir);
}

} // namespace

void register_lock_files()
{
    const std::string path = kLockFileDir + "/img_1.lck";
    for (bool remove : {false, true}) {
        Op lib = [path, remove] {
            CatLock *l = lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, 1, 0, remove);
            if (l == nullptr)
                die("lock_file_by_path");
            unlock_image(l);
        };
        Op floor = [path, remove] { lock_file_by_hand(path, remove); };
        Op flock_peer = [path, remove] {
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            flock(fd, LOCK_EX | LOCK_NB);
            if (remove)
                unlink(path.c_str());
            close(fd);
        };
        const std::string c = remove ? "locks/lockfile_removed/1/" : "locks/lockfile_kept/1/";
        contender(c + "library", make_lock_file_dir, lib, 61, 350, 1);
        contender(c + "floor", make_lock_file_dir, floor, 61, 350, 1);
        contender(c + "flock", make_lock_file_dir, flock_peer, 61, 350, 1);
#ifdef KRAVN_HAVE_LIBLOCKFILE
        const std::string lockname = kLockFileDir + "/img_2.lock";
        Op lockfile_peer = [lockname] {
            if (lockfile_create(lockname.c_str(), 0, 0) != L_SUCCESS)
                die("lockfile_create");
            lockfile_remove(lockname.c_str());
        };
        contender(c + "liblockfile", make_lock_file_dir, lockfile_peer, 61, 350, 1);
#endif
    }
}

} // namespace kb
