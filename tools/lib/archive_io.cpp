#include "archive_io.h"

#include "digest.h"
#include "exit_status.h"
#include "quote.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace kravncat
{

namespace archive_io
{

namespace
{

constexpr std::size_t kBlock = std::size_t{256} * 1024;

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string text_of(archive *a)
{
    const char *s = archive_error_string(a);
    return s != nullptr ? s : "unknown archive error";
}

} // namespace

bool parse_compression(const std::string &text, Compression *out)
{
    if (text == "zstd")
        *out = Compression::zstd;
    else if (text == "gzip")
        *out = Compression::gzip;
    else if (text == "none")
        *out = Compression::none;
    else
        return false;
    return true;
}

int max_level(Compression c)
{
    return c == Compression::zstd ? 19 : c == Compression::gzip ? 9 : 0;
}

std::string member_name(const std::string &path)
{
    std::string::size_type start = path.find_first_not_of('/');
    return start == std::string::npos ? std::string(".") : path.substr(start);
}

const char *type_of(unsigned mode)
{
    if (S_ISREG(mode))
        return "file";
    if (S_ISDIR(mode))
        return "directory";
    return S_ISLNK(mode) ? "symlink" : "other";
}

void EntryFree::operator()(archive_entry *e) const
{
    archive_entry_free(e);
}

namespace
{

archive *disk_reader(int extra)
{
    archive *disk = archive_read_disk_new();
    if (disk == nullptr)
        return nullptr;
    archive_read_disk_set_standard_lookup(disk);
    // A sparse map would make the data written differ from the bytes
    // hashed, and catalog files have no holes worth keeping; file flags
    // (immutable, append-only) tar keeps neither, and a restore that set
    // them would leave a tree its owner cannot remove.  ACLs and extended
    // attributes are kept.
    archive_read_disk_set_behavior(disk,
                                   ARCHIVE_READDISK_NO_SPARSE | ARCHIVE_READDISK_NO_FFLAGS | extra);
    return disk;
}

// The name by which the disk reader reaches the file at `at` for what it
// reads by name (a directory's default ACL, a link's attributes): through
// the process's own descriptors when there are any, so that the kernel
// resolves it from the directory already checked, not from the catalog's
// path again.
std::string reach(const Place &at)
{
    std::string fds = "/proc/self/fd/";
    if (at.fd >= 0)
        return fds + std::to_string(at.fd);
    if (at.dir == AT_FDCWD)
        return at.name;
    return fds + std::to_string(at.dir) + "/" + at.name;
}

// Whether the file may carry extended attributes or ACLs (which are
// extended attributes in the "system." namespace, so a file that lists
// none has no ACL either).  Most catalog files have none, and one list
// call then spares the disk reader's ACL and attribute calls.
bool may_have_xattrs(const Place &at)
{
    ssize_t n =
        at.fd >= 0 ? flistxattr(at.fd, nullptr, 0) : llistxattr(reach(at).c_str(), nullptr, 0);
    if (n == 0)
        return false;
    return n > 0 || (errno != ENOTSUP && errno != ENOENT);
}

} // namespace

Source::Source() : full_(disk_reader(0)), links_(archive_entry_linkresolver_new())
{
    // A file of several names is stored once, its other names as links to
    // the first, as tar stores them; only such files are remembered.
    if (links_ != nullptr)
        archive_entry_linkresolver_set_strategy(links_, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED);
}

Source::~Source()
{
    if (links_ != nullptr)
        archive_entry_linkresolver_free(links_);
    if (full_ != nullptr)
        archive_read_free(full_);
}

Added Source::failed(const std::string &path, const char *what, int err)
{
    source_errno_ = err;
    error_ = path + ": " + what + ": " + std::strerror(err);
    return Added::source_error;
}

// The member of a file with one name and no extended attributes: all the
// header needs is its stat (and a link's target), and the writing side
// makes the header from them.
Added Source::describe_bare(const std::string &path, const Place &at, const struct stat &st,
                            Piece *p)
{
    manifest::Member &m = p->member;
    m.type = type_of(st.st_mode);
    m.mode = static_cast<unsigned>(st.st_mode);
    m.mtime = st.st_mtime;
    m.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        for (;;) {
            ssize_t n = readlinkat(at.dir, at.name, target.data(), target.size());
            if (n < 0) {
                int err = errno;
                // EINVAL: no link stands at the name any more.
                if (err == EINVAL)
                    return Added::changed;
                return err == ENOENT ? Added::vanished : failed(path, "cannot read link", err);
            }
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            // The link was replaced by a longer one since its stat.
            target.resize(target.size() * 2);
        }
        m.target = std::move(target);
    }
    p->path = path;
    p->st = st;
    return Added::ok;
}

// The header of the file at `path` into `p`.
Added Source::describe(const std::string &path, const Place &at, const struct stat &st, Piece *p)
{
    manifest::Member &m = p->member;
    m.name = member_name(path);
    p->entry.reset(archive_entry_new());
    if (!p->entry)
        return failed(path, "cannot describe", ENOMEM);
    archive_entry *e = p->entry.get();
    archive_entry_copy_pathname(e, m.name.c_str());
    archive_entry_copy_sourcepath(e, reach(at).c_str());
    archive *disk = full_;
    if (archive_read_disk_entry_from_file(disk, e, at.fd, &st) < ARCHIVE_WARN) {
        int err = archive_errno(disk);
        if (err == ENOENT)
            return Added::vanished;
        source_errno_ = err > 0 ? err : EIO;
        error_ = path + ": " + text_of(disk);
        return Added::source_error;
    }
    m.type = type_of(st.st_mode);
    m.mode = static_cast<unsigned>(st.st_mode);
    m.mtime = st.st_mtime;
    m.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (S_ISLNK(st.st_mode) && archive_entry_symlink(e) != nullptr)
        m.target = archive_entry_symlink(e);
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        archive_entry *linked = e;
        archive_entry *spare = nullptr;
        // The tar strategy marks the entry itself and keeps its own copy.
        archive_entry_linkify(links_, &linked, &spare);
        if (const char *first = archive_entry_hardlink(e); first != nullptr) {
            m.type = "hardlink";
            m.target = first;
            m.size = 0;
        }
    }
    return Added::ok;
}

// The member's data: exactly the size its header gave, so a file that
// shrank while it was read is padded with zeros (and marked changed) and
// one that grew is cut at that size.
Added Source::stage(const std::string &path, int fd, const struct stat &st,
                    const std::function<bool(Piece &&)> &emit, manifest::Member *m)
{
    return stage(path, Place{AT_FDCWD, path.c_str(), fd}, st, emit, m);
}

Added Source::stage(const std::string &path, const Place &given_at, const struct stat &given,
                    const std::function<bool(Piece &&)> &emit, manifest::Member *m)
{
    if (full_ == nullptr || links_ == nullptr)
        return failed(path, "cannot describe", ENOMEM);
    struct stat st = given;
    if (S_ISSOCK(st.st_mode))
        return Added::skipped;
    Place at = given_at;
    // Only a regular file's or a directory's descriptor describes it.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        at.fd = -1;
    Fd own;
    if (S_ISREG(st.st_mode) && at.fd < 0) {
        // Not blocking: a FIFO put in the file's place since its lstat would
        // hold the open until a writer came.
        own.fd = openat(at.dir, at.name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (own.fd < 0) {
            int err = errno;
            if (err == ELOOP)
                return Added::changed;
            return err == ENOENT ? Added::vanished : failed(path, "cannot open", err);
        }
        // What was opened is what is described.
        if (fstat(own.fd, &st) != 0)
            return failed(path, "cannot stat", errno);
        at.fd = own.fd;
    }
    int fd = at.fd;
    Piece p;
    p.header = true;
    bool bare = (!S_ISREG(st.st_mode) || st.st_nlink <= 1) && !may_have_xattrs(at);
    Added described = bare ? describe_bare(path, at, st, &p) : describe(path, at, st, &p);
    if (described != Added::ok)
        return described;
    *m = p.member;
    std::uint64_t size = p.member.type == "file" ? m->size : 0;
    std::uint64_t done = 0;
    do {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done));
        p.data.resize(want);
        std::size_t got = 0;
        while (got < want) {
            ssize_t n = pread(fd, p.data.data() + got, want - got, static_cast<off_t>(done + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return failed(member_name(path), "cannot read", errno);
            if (n == 0) {
                m->changed = true;
                std::memset(p.data.data() + got, 0, want - got);
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        done += want;
        p.last = done == size;
        if (m->changed)
            p.member.changed = true;
        if (!emit(std::move(p)))
            return Added::output_error;
        p = Piece{};
    } while (done < size);
    return Added::ok;
}

Writer::Writer() : a_(archive_write_new()), names_(disk_reader(0)) {}

Writer::~Writer()
{
    if (a_ != nullptr)
        archive_write_free(a_);
    if (names_ != nullptr)
        archive_read_free(names_);
}

// The header the disk reader would have made of a file with one name and
// no extended attributes.
bool Writer::make_header(Piece *p)
{
    p->member.name = member_name(p->path);
    p->entry.reset(archive_entry_new());
    archive_entry *e = p->entry.get();
    if (e == nullptr)
        return false;
    archive_entry_copy_pathname(e, p->member.name.c_str());
    archive_entry_copy_sourcepath(e, p->path.c_str());
    archive_entry_copy_stat(e, &p->st);
    if (const char *name = archive_read_disk_uname(names_, p->st.st_uid); name != nullptr)
        archive_entry_copy_uname(e, name);
    if (const char *name = archive_read_disk_gname(names_, p->st.st_gid); name != nullptr)
        archive_entry_copy_gname(e, name);
    if (S_ISLNK(p->st.st_mode))
        archive_entry_copy_symlink(e, p->member.target.c_str());
    return true;
}

long Writer::write_cb(archive *a, void *self, const void *buf, std::size_t size)
{
    auto *w = static_cast<Writer *>(self);
    const char *p = static_cast<const char *>(buf);
    std::size_t left = size;
    while (left > 0) {
        ssize_t n = ::write(w->fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            w->output_errno_ = err;
            archive_set_error(a, err, "%s", std::strerror(err));
            return -1;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        w->bytes_out_ += static_cast<std::uint64_t>(n);
    }
    return static_cast<long>(size);
}

bool Writer::open(int fd, const WriteOptions &options)
{
    if (a_ == nullptr || names_ == nullptr) {
        error_ = "out of memory";
        return false;
    }
    fd_ = fd;
    archive_write_set_format_pax_restricted(a_);
    int rc = ARCHIVE_OK;
    const char *filter = nullptr;
    switch (options.compression) {
    case Compression::zstd:
        rc = archive_write_add_filter_zstd(a_);
        filter = "zstd";
        break;
    case Compression::gzip:
        rc = archive_write_add_filter_gzip(a_);
        filter = "gzip";
        break;
    case Compression::none: rc = archive_write_add_filter_none(a_); break;
    }
    if (rc == ARCHIVE_OK && filter != nullptr && options.level >= 0)
        rc = archive_write_set_filter_option(a_, filter, "compression-level",
                                             std::to_string(options.level).c_str());
    if (rc == ARCHIVE_OK && options.compression == Compression::zstd) {
        long threads = options.threads > 0 ? options.threads : sysconf(_SC_NPROCESSORS_ONLN);
        // One thread compresses in the caller's, with the least memory; more
        // are zstd's workers.  A libarchive without them compresses on one.
        if (threads > 1)
            archive_write_set_filter_option(a_, "zstd", "threads", std::to_string(threads).c_str());
    }
    // An uncompressed archive ends after its last record, as tar writes
    // it; the compressors pad nothing either.
    if (rc == ARCHIVE_OK)
        rc = archive_write_set_bytes_in_last_block(a_, 1);
    if (rc == ARCHIVE_OK)
        rc = archive_write_open2(a_, this, nullptr, write_cb, nullptr, nullptr);
    if (rc != ARCHIVE_OK) {
        error_ = text_of(a_);
        return false;
    }
    return true;
}

Writer::Added Writer::output_failed()
{
    error_ = text_of(a_);
    if (output_errno_ == 0)
        output_errno_ = archive_errno(a_) > 0 ? archive_errno(a_) : EIO;
    return Added::output_error;
}

Writer::Added Writer::write(Piece &&p, manifest::Member *done, bool *finished)
{
    if (finished != nullptr)
        *finished = false;
    bool changed = p.member.changed;
    if (p.header) {
        if (!p.entry && !make_header(&p)) {
            error_ = "out of memory";
            output_errno_ = ENOMEM;
            return Added::output_error;
        }
        int rc = archive_write_header(a_, p.entry.get());
        p.entry.reset();
        if (rc < ARCHIVE_WARN)
            return output_failed();
        current_ = std::move(p.member);
        hashing_ = current_.type == "file";
    }
    if (!p.data.empty()) {
        sum_.update(p.data.data(), p.data.size());
        if (archive_write_data(a_, p.data.data(), p.data.size()) < 0)
            return output_failed();
    }
    if (!p.last)
        return Added::ok;
    if (hashing_) {
        current_.sha256 = sum_.hex();
        hashing_ = false;
    }
    if (changed)
        current_.changed = true;
    if (done != nullptr)
        *done = std::move(current_);
    if (finished != nullptr)
        *finished = true;
    return Added::ok;
}

Writer::Added Writer::add(const std::string &path, int fd, const struct stat &st,
                          manifest::Member *m)
{
    if (!source_)
        source_ = std::make_unique<Source>();
    Added out = Added::ok;
    Added staged = source_->stage(
        path, fd, st,
        [&](Piece &&p) {
            out = write(std::move(p), m, nullptr);
            return out == Added::ok;
        },
        m);
    if (staged == Added::source_error)
        error_ = source_->error();
    return staged == Added::ok ? out : staged;
}

bool Writer::add_stream(const std::string &name, std::FILE *file, std::uint64_t size)
{
    Entry entry(archive_entry_new());
    if (!entry) {
        error_ = "out of memory";
        return false;
    }
    archive_entry_copy_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry.get(), time(nullptr), 0);
    if (archive_write_header(a_, entry.get()) < ARCHIVE_WARN)
        return output_failed(), false;
    block_.resize(kBlock);
    char *buf = block_.data();
    std::uint64_t done = 0;
    while (done < size) {
        std::size_t n = std::fread(buf, 1, block_.size(), file);
        if (n == 0) {
            error_ = std::string("the manifest's spool: ") + std::strerror(errno ? errno : EIO);
            return false;
        }
        if (archive_write_data(a_, buf, n) < 0)
            return output_failed(), false;
        done += n;
    }
    return true;
}

bool Writer::close()
{
    if (archive_write_close(a_) != ARCHIVE_OK)
        return output_failed(), false;
    return true;
}

int open_input(const std::string &path)
{
    int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 || isatty(fd) != 1)
        return fd;
    if (fd != STDIN_FILENO)
        ::close(fd);
    errno = ENOTTY;
    return -1;
}

int input_failure(const char *subcommand, const std::string &path, int err)
{
    std::string object = path == "-" ? "standard input" : quote::shell(path);
    if (err == ENOTTY)
        return exit_status::fail_plain(subcommand, object,
                                       "is a terminal; give the archive's file, or - with a pipe",
                                       exit_status::kUsage);
    return exit_status::fail_plain(subcommand, object, std::strerror(err),
                                   err == ENOENT ? exit_status::kNotFound : exit_status::kSystem);
}

Reader::Reader() : a_(archive_read_new()), buffer_(kBlock, '\0') {}

Reader::~Reader()
{
    if (a_ != nullptr)
        archive_read_free(a_);
}

long Reader::read_cb(archive *a, void *self, const void **buf)
{
    auto *r = static_cast<Reader *>(self);
    for (;;) {
        ssize_t n = ::read(r->fd_, r->buffer_.data(), r->buffer_.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            r->input_errno_ = err;
            archive_set_error(a, err, "%s", std::strerror(err));
            return -1;
        }
        *buf = r->buffer_.data();
        r->bytes_in_ += static_cast<std::uint64_t>(n);
        return static_cast<long>(n);
    }
}

bool Reader::open(int fd)
{
    if (a_ == nullptr) {
        error_ = "out of memory";
        return false;
    }
    fd_ = fd;
    archive_read_support_filter_all(a_);
    archive_read_support_format_tar(a_);
    if (archive_read_open(a_, this, nullptr, read_cb, nullptr) != ARCHIVE_OK) {
        failed();
        return false;
    }
    return true;
}

void Reader::failed()
{
    error_ = text_of(a_);
}

int Reader::next()
{
    int rc = archive_read_next_header(a_, &entry_);
    if (rc == ARCHIVE_EOF)
        return 0;
    if (rc == ARCHIVE_RETRY) {
        failed();
        return -2;
    }
    if (rc < ARCHIVE_WARN) {
        failed();
        return -1;
    }
    return 1;
}

bool Reader::read_data(const std::function<bool(const void *, std::size_t, std::int64_t)> &sink)
{
    for (;;) {
        const void *buf = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(a_, &buf, &size, &offset);
        if (rc == ARCHIVE_EOF)
            return true;
        if (rc < ARCHIVE_WARN) {
            failed();
            return false;
        }
        if (!sink(buf, size, offset))
            return false;
    }
}

} // namespace archive_io

} // namespace kravncat
