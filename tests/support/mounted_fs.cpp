/*
 * Builds a btrfs or overlay file system out of image files and directories under one work
 * directory, by running shell commands, and takes it down again on destruction. The constructor
 * does all the mounting; a command that fails leaves its reason in why_ and mounted_ false, while
 * a directory that cannot be made throws. Each successful mount is added to mounts_, which the
 * destructor walks backwards.
 */
#include "mounted_fs.h"

#include "privilege.h"

#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kt
{

namespace
{

// A quote inside closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void make_dir(const std::string &path)
{
    if (::mkdir(path.c_str(), 0755) != 0)
        throw std::runtime_error("mkdir " + path);
}

} // namespace

bool MountedFs::run(const std::string &command, const std::string &what)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0)
        return true;
    why_ = what + " failed here (" + command + ")";
    return false;
}

bool MountedFs::loop_mount(const std::string &fs, const std::string &image,
                           const std::string &point)
{
    // A sparse image: only what the file system writes takes space.
    const char *size = fs == "btrfs" ? "256M" : "64M";
    make_dir(point);
    if (!run("truncate -s " + std::string(size) + " " + quoted(image), "truncate") ||
        !run("mkfs." + fs + " -q " + quoted(image), "mkfs." + fs) ||
        !run("mount -o loop -t " + fs + " " + quoted(image) + " " + quoted(point),
             "a loop mount of " + fs))
        return false;
    // Recorded only once mounted, so a failed step leaves nothing to unmount.
    mounts_.push_back(point);
    return true;
}

MountedFs::MountedFs(Kind kind, const std::string &work) : work_(work)
{
    if (!cannot_mount().empty()) {
        why_ = cannot_mount();
        return;
    }
    if (kind == Kind::btrfs) {
        dir_ = work + "/btrfs";
        mounted_ = loop_mount("btrfs", work + "/btrfs.img", dir_);
        return;
    }
    // The lower layer stays on the test's own file system; the upper one
    // is on a file system of its own.
    std::string lower = work + "/lower";
    std::string upper = work + "/upper";
    make_dir(lower);
    if (!loop_mount("ext4", work + "/upper.img", upper))
        return;
    // Made after the mount, which would otherwise hide them; overlay needs both on one file
    // system.
    make_dir(upper + "/data");
    make_dir(upper + "/work");
    dir_ = work + "/overlay";
    make_dir(dir_);
    std::string options =
        "lowerdir=" + lower + ",upperdir=" + upper + "/data,workdir=" + upper + "/work";
    if (!run("mount -t overlay overlay -o " + quoted(options) + " " + quoted(dir_),
             "an overlay mount"))
        return;
    mounts_.push_back(dir_);
    mounted_ = true;
}

MountedFs::~MountedFs()
{
    // The overlay goes first, since it keeps the upper file system busy.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
        run("umount " + quoted(*it), "umount");
}

InDirectory::InDirectory(const std::string &dir) : old_(::open(".", O_RDONLY | O_DIRECTORY))
{
    if (old_ < 0 || ::chdir(dir.c_str()) != 0)
        throw std::runtime_error("chdir " + dir);
}

InDirectory::~InDirectory()
{
    // A destructor cannot throw, and going on would run later code in the wrong directory.
    if (::fchdir(old_) != 0)
        std::abort();
    ::close(old_);
}

} // namespace kt
