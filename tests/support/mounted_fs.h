// A file system of a chosen kind, loop-mounted for one test, for the
// behaviour that depends on how a file system names its files: btrfs,
// whose files stat with a device of their subvolume, and overlay over
// layers on two different file systems, whose files stat with a device of
// their layer.  Both differ from the device the kernel's lock list shows.
//
// Mounting needs root and a kernel and tools that allow it; where that
// fails, mounted() is false and why() says what failed, for GTEST_SKIP.
#pragma once

#include <string>
#include <vector>

namespace kt
{

class MountedFs
{
public:
    enum class Kind { btrfs, overlay };

    // Makes the images and mount points inside `work` (a directory of the
    // test's own) and mounts.
    MountedFs(Kind kind, const std::string &work);
    ~MountedFs();
    MountedFs(const MountedFs &) = delete;
    MountedFs &operator=(const MountedFs &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }
    // The mounted directory, empty and writable.
    const std::string &dir() const { return dir_; }

private:
    bool run(const std::string &command, const std::string &what);
    bool loop_mount(const std::string &fs, const std::string &image, const std::string &point);

    std::string work_;
    std::string dir_;
    std::vector<std::string> mounts_; // to unmount, last first
    bool mounted_ = false;
    std::string why_;
};

// The working directory changed for a scope: the tool run from there sees
// it as its installation root.
class InDirectory
{
public:
    explicit InDirectory(const std::string &dir);
    ~InDirectory();
    InDirectory(const InDirectory &) = delete;
    InDirectory &operator=(const InDirectory &) = delete;

private:
    int old_ = -1;
};

} // namespace kt
