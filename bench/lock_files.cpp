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

// The calls of a stand-alone lock by hand, as a lock file in a directory
// other users may write needs them: a look at what the name is (no device
// behind a link is opened), the open ("a+" without becoming a controlling
// terminal or blocking on a FIFO, in a descriptor of the directory when
// the file is to be removed), a look at what was opened, blocking again,
// the lock, the identity check (the path still names the locked file),
// and at release the removal by identity while the lock holds, unlock,
// close.
void lock_file_by_hand(const std::string &path, bool remove)
{
    std::string dir = path.substr(0, path.rfind('/'));
    std::string name = path.substr(path.rfind('/') + 1);
    int at = remove ? open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
    const char *opened = remove ? name.c_str() : path.c_str();
    struct stat seen {
    };
    fstatat(at, opened, &seen, 0);
    int fd =
        openat(at, opened, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    fstat(fd, &seen);
    fcntl(fd, F_SETFL, O_APPEND);
    FILE *f = fdopen(fd, "a+");
    if (f == nullptr)
        die("open " + path);
    set_lock(fileno(f), F_WRLCK);
    struct stat held {
    }, named{};
    fstat(fileno(f), &held);
    stat(path.c_str(), &named);
    if (remove) {
        fstat(fileno(f), &held);
        fstatat(at, opened, &named, AT_SYMLINK_NOFOLLOW);
        unlinkat(at, opened, 0);
    }
    set_lock(fileno(f), F_UNLCK);
    std::fclose(f);
    if (remove)
        close(at);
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
