// A fresh installation root per test.
//
// The tests link the sandbox build of the library, whose installation root
// is "/proc/self/cwd": the process's working directory.  A Sandbox makes a
// new directory, enters it, and so becomes the root the library sees; it
// leaves and removes the directory when it goes.  Child processes forked
// inside a test inherit the working directory, and with it the same root.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace kt
{

class Sandbox
{
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // The sandbox's real path, without symbolic links.
    const std::string &dir() const { return dir_; }
    // The real path of `rel` inside the sandbox ("" gives dir()).
    std::string path(std::string_view rel) const;
    // The same file as the library names it: the sandbox root, "/" and rel.
    static std::string lib(std::string_view rel);

    // Creates the directory `rel` with its parents (mode 0755).
    void mkdir(std::string_view rel) const;
    // Writes `content` to `rel`, creating parent directories.
    void write(std::string_view rel, std::string_view content = "") const;
    // Creates the symbolic link `rel` with the target text `target`.
    void symlink(std::string_view target, std::string_view rel) const;
    std::string read(std::string_view rel) const;
    bool exists(std::string_view rel) const;  // follows links
    bool lexists(std::string_view rel) const; // does not
    mode_t mode(std::string_view rel) const;  // permission bits
    void chmod(std::string_view rel, mode_t mode) const;

    // The master configuration file, replaced whole.
    void write_config(std::string_view content) const;

private:
    std::string dir_;
    int old_cwd_ = -1;
};

// Removes a tree (no error if absent); directories are made writable first.
void remove_tree(const std::string &path);

} // namespace kt
