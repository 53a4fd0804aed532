// Catalog archives through libarchive: POSIX pax (tar), compressed with
// zstd, gzip or nothing, written to and read from a descriptor.
//
// Member names are the absolute paths without their leading "/", as tar
// stores them; owners, modes, times and extended attributes come from the
// file as libarchive's disk reader takes them.  Each member's data is read
// with pread from a descriptor the caller may give: an image file must be
// read through the descriptor that carries its read lock, since closing any
// other descriptor of that file would drop the process's lock on it.
//
// Reading (Source) and writing (Writer) are two halves that meet only in
// Piece, so that a backup can read the next image under its lock while the
// last one is still being hashed, compressed and written.
#pragma once

#include "digest.h"
#include "manifest.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

struct archive;
struct archive_entry;
struct archive_entry_linkresolver;

namespace kravncat
{

namespace archive_io
{

enum class Compression { zstd, gzip, none };
// "zstd", "gzip", "none".
bool parse_compression(const std::string &text, Compression *out);
// The highest --level each takes (none takes none).
int max_level(Compression c);

struct WriteOptions {
    Compression compression = Compression::zstd;
    int level = -1;  // -1: the compressor's default (zstd 3, gzip 6)
    int threads = 0; // zstd's worker threads; 0: one per online processor
};

// The name of the file at `path` in an archive.
std::string member_name(const std::string &path);
// The manifest's type of a file of mode `mode` (a second name of a file
// with several hard links is a "hardlink" to the first).
const char *type_of(unsigned mode);

struct EntryFree {
    void operator()(archive_entry *e) const;
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;

// One member as read, or a later part of its data: what Source makes and
// Writer writes, so that the two may work on different threads.  Most
// headers are made by the writing side from the file's stat, so the
// reading side, which holds the image's lock, does no more than it must.
struct Piece {
    bool header = false; // the member's first piece
    Entry entry;         // the header, when the reading side made it
    std::string path;    // else the header's file, as it was read
    struct stat st {
    };                       // and its stat
    manifest::Member member; // with the header: the member as described
    std::string data;        // the next bytes of the member's data
    bool last = true;        // the member's data ends here
};

enum class Added {
    ok,
    vanished,     // the file was gone when it was opened
    changed,      // another kind of file stood at its name when it was opened
    skipped,      // a socket: no archive holds one
    source_error, // the file could not be read: error(), source_errno()
    output_error  // the archive could not be written: error(), output_errno()
};

// Where stage() finds a file: the entry `name` of the directory open as
// `dir` (AT_FDCWD: `name` is the file's whole path), and, when `fd` is not
// -1, a descriptor of the file itself, which describes and reads it and
// stays the caller's.  A walk that holds its directories open names files
// by (dir, name) and gives a directory's own descriptor, so that nothing
// stage() looks at is reached through the path again.
struct Place {
    int dir;
    const char *name;
    int fd = -1;
};

// The reading half: a file described as tar describes it and its data
// read.  The file's data is read in full before stage() returns, so that
// an image is read while its lock is held and written after it is gone.
class Source
{
public:
    Source();
    ~Source();
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    // Stages the file at `path`, whose lstat is `st`, reading a regular
    // file's data through `fd` when it is not -1 (left open), else through
    // a descriptor of its own, and hands the pieces to `emit` in order;
    // emit's false ends the staging with Added::output_error.  `*m` is the
    // member as described, `changed` set when the file shrank while read.
    Added stage(const std::string &path, int fd, const struct stat &st,
                const std::function<bool(Piece &&)> &emit, manifest::Member *m);
    // The same for the file at `at`, whose stat is `st`; `path` names its
    // member only.  A regular file without a descriptor is opened there
    // without following a link.
    Added stage(const std::string &path, const Place &at, const struct stat &st,
                const std::function<bool(Piece &&)> &emit, manifest::Member *m);

    const std::string &error() const { return error_; }
    int source_errno() const { return source_errno_; }

private:
    Added failed(const std::string &path, const char *what, int err);
    Added describe(const std::string &path, const Place &at, const struct stat &st, Piece *p);
    Added describe_bare(const std::string &path, const Place &at, const struct stat &st, Piece *p);

    archive *full_ = nullptr;
    archive_entry_linkresolver *links_ = nullptr;
    std::string error_;
    int source_errno_ = 0;
};

// The writing half: the pieces into a tar archive on a descriptor.
class Writer
{
public:
    Writer();
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Starts an archive on `fd`, which stays the caller's.  False with
    // error() set.
    bool open(int fd, const WriteOptions &options);

    using Added = archive_io::Added;
    // Stages the file through a Source of its own and writes it: both
    // halves on the caller's thread.
    Added add(const std::string &path, int fd, const struct stat &st, manifest::Member *m);
    // Writes one piece; when it ends a member, `*done` (if not null) is
    // that member with its SHA-256 and `*finished` true.
    Added write(Piece &&p, manifest::Member *done, bool *finished);
    // Adds `size` bytes of `file` as the regular file `name`.
    bool add_stream(const std::string &name, std::FILE *file, std::uint64_t size);
    // Ends the archive: the compressor's last frame and the tar trailer.
    bool close();

    const std::string &error() const { return error_; }
    int output_errno() const { return output_errno_; }
    int source_errno() const { return source_ ? source_->source_errno() : 0; }
    // Bytes of archive data written so far (after compression).
    std::uint64_t bytes_out() const { return bytes_out_; }

private:
    static long write_cb(archive *, void *self, const void *buf, std::size_t size);
    Added output_failed();
    bool make_header(Piece *p);

    archive *a_ = nullptr;
    archive *names_ = nullptr;       // owner and group names, looked up once each
    std::unique_ptr<Source> source_; // for add() only
    int fd_ = -1;
    manifest::Member current_; // the member whose data is being written
    bool hashing_ = false;
    Sha256 sum_;
    std::string block_; // the manifest's copy buffer
    std::string error_;
    int output_errno_ = 0;
    std::uint64_t bytes_out_ = 0;
};

// The archive at `path` ("-": standard input) opened for reading, or -1
// with errno set: ENOTTY for a terminal, which holds no archive and would
// only wait for one to be typed.
int open_input(const std::string &path);
// The error line of `subcommand` for an archive that did not open with
// `err`, and its exit status: 2 for a terminal, 3 for no such file, else 6.
int input_failure(const char *subcommand, const std::string &path, int err);

class Reader
{
public:
    Reader();
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Reads a tar archive (any compression libarchive knows) from `fd`,
    // which stays the caller's.  False with error() set.
    bool open(int fd);
    // 1: the next member is entry(); 0: the archive ended; -1: error(),
    // after which nothing more can be read; -2: a damaged header that was
    // passed over (error()), the next call goes on after it.
    int next();
    archive_entry *entry() const { return entry_; }
    // The member's data in order, as `sink(data, size, offset)`; false on an error
    // of the archive (error()) or when `sink` returned false.
    bool read_data(const std::function<bool(const void *, std::size_t, std::int64_t)> &sink);

    const std::string &error() const { return error_; }
    // The errno of a failed read of the archive file itself, 0 when the
    // archive's contents were at fault.
    int input_errno() const { return input_errno_; }
    std::uint64_t bytes_in() const { return bytes_in_; }

private:
    static long read_cb(archive *, void *self, const void **buf);
    void failed();

    archive *a_ = nullptr;
    archive_entry *entry_ = nullptr;
    int fd_ = -1;
    std::string buffer_;
    std::string error_;
    int input_errno_ = 0;
    std::uint64_t bytes_in_ = 0;
};

} // namespace archive_io

} // namespace kravncat
