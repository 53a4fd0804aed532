/*
 * Gives a test a temporary working directory and handles files below it by relative path. The
 * constructor creates the directory, keeps its resolved path in dir_ and a descriptor of the
 * previous directory, then enters the new one; the destructor goes back before it removes the
 * tree. Helpers that cannot go on throw errno's text through fail, while removal ignores errors
 * and carries on with the next entry.
 */
#include "sandbox.h"

#include "catalog/catalog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kt
{

namespace
{

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int remove_entry(const char *p, const struct stat *, int type, struct FTW *)
{
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR)
        ::rmdir(p);
    else
        ::unlink(p);
    return 0;
}

int open_up(const char *p, const struct stat *st, int type, struct FTW *)
{
    // This walk reports a directory before its entries, so one that lacks only search permission
    // gets it back before they are examined. The mask drops the file type bits: mode 0055 becomes
    // 0755.
    if (type == FTW_D || type == FTW_DNR)
        ::chmod(p, (st->st_mode & 07777) | 0700);
    return 0;
}

} // namespace

void remove_tree(const std::string &path)
{
    struct stat st;
    // lstat, so that a symbolic link given as the path is itself unlinked and its target left
    // alone.
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    // Tests take search and read rights away; give them back first.
    ::chmod(path.c_str(), 0700);
    nftw(path.c_str(), open_up, 32, FTW_PHYS);
    // Contents come before their directory, since rmdir takes only empty ones; FTW_PHYS keeps the
    // walk from following links out of the tree.
    nftw(path.c_str(), remove_entry, 32, FTW_PHYS | FTW_DEPTH);
}

Sandbox::Sandbox()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kravn-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place; templ stays as it was for the error
    // message.
    std::string buf = templ;
    if (::mkdtemp(buf.data()) == nullptr)
        fail("mkdtemp " + templ);
    char *real = ::realpath(buf.c_str(), nullptr);
    if (real == nullptr)
        fail("realpath " + buf);
    dir_ = real;
    std::free(real);
    // Readable and searchable by the unprivileged user some tests drop to.
    ::chmod(dir_.c_str(), 0755);
    // A failed open is tolerated: old_cwd_ stays negative and the destructor goes to "/" instead.
    old_cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::chdir(dir_.c_str()) != 0)
        fail("chdir " + dir_);
}

Sandbox::~Sandbox()
{
    if (old_cwd_ >= 0) {
        if (::fchdir(old_cwd_) != 0)
            (void)::chdir("/");
        ::close(old_cwd_);
    } else {
        (void)::chdir("/");
    }
    remove_tree(dir_);
}

std::string Sandbox::path(std::string_view rel) const
{
    if (rel.empty())
        return dir_;
    return dir_ + "/" + std::string(rel);
}

std::string Sandbox::lib(std::string_view rel)
{
    return std::string(catalog::paths::root) + "/" + std::string(rel);
}

void Sandbox::mkdir(std::string_view rel) const
{
    std::string p = path(rel);
    // Makes each prefix that ends at a slash or at the end of the path. With dir_ "/tmp/k" and rel
    // "a/b", i runs from 7 to 10 and makes "/tmp/k/a" at 8 and "/tmp/k/a/b" at 10. An empty rel
    // makes nothing.
    for (size_t i = dir_.size() + 1; i <= p.size(); i++) {
        if (i != p.size() && p[i] != '/')
            continue;
        std::string prefix = p.substr(0, i);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdir " + prefix);
    }
}

void Sandbox::write(std::string_view rel, std::string_view content) const
{
    std::string p = path(rel);
    auto slash = rel.rfind('/');
    if (slash != std::string_view::npos)
        mkdir(rel.substr(0, slash));
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out)
        fail("open " + p);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void Sandbox::symlink(std::string_view target, std::string_view rel) const
{
    auto slash = rel.rfind('/');
    if (slash != std::string_view::npos)
        mkdir(rel.substr(0, slash));
    std::string p = path(rel);
    if (::symlink(std::string(target).c_str(), p.c_str()) != 0)
        fail("symlink " + p);
}

std::string Sandbox::read(std::string_view rel) const
{
    // A file that cannot be opened reads as "", the same as an empty one.
    std::ifstream in(path(rel), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Sandbox::exists(std::string_view rel) const
{
    return ::access(path(rel).c_str(), F_OK) == 0;
}

bool Sandbox::lexists(std::string_view rel) const
{
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0;
}

mode_t Sandbox::mode(std::string_view rel) const
{
    struct stat st;
    // Follows links, so a link gives its target's mode, and a dangling one throws.
    if (::stat(path(rel).c_str(), &st) != 0)
        fail("stat " + path(rel));
    return st.st_mode & 07777;
}

void Sandbox::chmod(std::string_view rel, mode_t m) const
{
    if (::chmod(path(rel).c_str(), m) != 0)
        fail("chmod " + path(rel));
}

void Sandbox::write_config(std::string_view content) const
{
    write("quillmere/master.conf", content);
}

} // namespace kt
