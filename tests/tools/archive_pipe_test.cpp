#include "archive_io.h"
#include "archive_pipe.h"
#include "digest.h"
#include "manifest.h"

#include "sandbox.h"

#include <archive.h>
#include <archive_entry.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

using kravncat::ArchivePipe;
using kravncat::archive_io::Added;
using kravncat::archive_io::Compression;
using kravncat::archive_io::Piece;
using kravncat::archive_io::Place;
using kravncat::archive_io::Source;
using kravncat::archive_io::Writer;

std::string slurp(const std::string &path)
{
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr)
        return out;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// The tar that libarchive's own disk reader and writer make of `paths`,
// as the tool wrote every archive before it had two halves.
std::string reference_tar(const std::vector<std::string> &paths, const std::string &out)
{
    archive *a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_none(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_filename(a, out.c_str());
    archive *disk = archive_read_disk_new();
    archive_read_disk_set_standard_lookup(disk);
    archive_read_disk_set_behavior(disk, ARCHIVE_READDISK_NO_SPARSE | ARCHIVE_READDISK_NO_FFLAGS);
    archive_entry_linkresolver *links = archive_entry_linkresolver_new();
    archive_entry_linkresolver_set_strategy(links, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED);
    for (const std::string &path : paths) {
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        int fd = S_ISREG(st.st_mode) ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        archive_entry *e = archive_entry_new();
        archive_entry_copy_pathname(e, kravncat::archive_io::member_name(path).c_str());
        archive_entry_copy_sourcepath(e, path.c_str());
        EXPECT_GE(archive_read_disk_entry_from_file(disk, e, fd, &st), ARCHIVE_WARN);
        bool second = false;
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
            archive_entry *linked = e;
            archive_entry *spare = nullptr;
            archive_entry_linkify(links, &linked, &spare);
            second = archive_entry_hardlink(e) != nullptr;
        }
        archive_write_header(a, e);
        if (S_ISREG(st.st_mode) && !second) {
            std::string data = slurp(path);
            archive_write_data(a, data.data(), data.size());
        }
        archive_entry_free(e);
        if (fd >= 0)
            close(fd);
    }
    archive_entry_linkresolver_free(links);
    archive_read_free(disk);
    archive_write_close(a);
    archive_write_free(a);
    return slurp(out);
}

class Pipe : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sb.mkdir("src");
        sb.write("src/small", "some data\n");
        sb.write("src/empty", "");
        // Longer than one piece, so its data crosses in several.
        std::string big;
        for (int i = 0; big.size() < 700 * 1024; i++)
            big += "line " + std::to_string(i) + "\n";
        sb.write("src/big", big);
        sb.symlink("small", "src/link");
        sb.write("src/one", "hard\n");
        ASSERT_EQ(link(sb.path("src/one").c_str(), sb.path("src/two").c_str()), 0);
        sb.write("src/attrs", "with attributes\n");
        has_xattrs = setxattr(sb.path("src/attrs").c_str(), "user.kravn", "v", 1, 0) == 0;
        sb.mkdir("src/attrdir");
        setxattr(sb.path("src/attrdir").c_str(), "user.kravn", "d", 1, 0);
        for (const char *rel : {"src", "src/small", "src/empty", "src/big", "src/link", "src/one",
                                "src/two", "src/attrs", "src/attrdir"})
            paths.push_back(sb.path(rel));
    }

    // Every path staged here and written on the pipe's thread, with a
    // manifest line after each; the member lines as the spool got them.
    std::vector<nlohmann::json> through_pipe(const std::string &out, ArchivePipe::Limits limits)
    {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Writer w;
        kravncat::archive_io::WriteOptions opts;
        opts.compression = Compression::none;
        EXPECT_TRUE(w.open(fd, opts)) << w.error();
        kravncat::manifest::Spool spool;
        {
            ArchivePipe pipe(w, spool, limits);
            EXPECT_TRUE(pipe.start());
            Source source;
            int n = 0;
            for (const std::string &path : paths) {
                kravncat::manifest::Member m;
                auto emit = [&](Piece &&p) { return pipe.piece(std::move(p)); };
                EXPECT_EQ(by_place ? stage_at(source, path, emit, &m)
                                   : stage(source, path, emit, &m),
                          Added::ok)
                    << source.error();
                EXPECT_TRUE(pipe.line([n] { return nlohmann::json{{"kind", "after"}, {"n", n}}; }));
                n++;
            }
            EXPECT_TRUE(pipe.finish()) << w.error();
        }
        EXPECT_TRUE(w.close()) << w.error();
        close(fd);
        std::vector<nlohmann::json> lines;
        std::uint64_t size = 0;
        EXPECT_EQ(spool.rewind(&size), 0);
        char buf[4096];
        while (std::fgets(buf, sizeof buf, spool.file()) != nullptr)
            lines.push_back(nlohmann::json::parse(buf));
        return lines;
    }

    static Added stage(Source &source, const std::string &path,
                       const std::function<bool(Piece &&)> &emit, kravncat::manifest::Member *m)
    {
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        return source.stage(path, -1, st, emit, m);
    }

    // As a walk of directory descriptors stages it: by its directory's
    // descriptor and its name, a directory through its own descriptor.
    static Added stage_at(Source &source, const std::string &path,
                          const std::function<bool(Piece &&)> &emit, kravncat::manifest::Member *m)
    {
        std::string::size_type slash = path.rfind('/');
        std::string name = path.substr(slash + 1);
        int dir = open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        EXPECT_EQ(fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        int own = -1;
        if (S_ISDIR(st.st_mode))
            own = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        Added added = source.stage(path, Place{dir, name.c_str(), own}, st, emit, m);
        if (own >= 0)
            close(own);
        close(dir);
        return added;
    }

    kt::Sandbox sb;
    std::vector<std::string> paths;
    bool has_xattrs = false;
    bool by_place = false;
};

// The two halves, across threads, in small batches and a queue that is
// often full, write byte for byte the tar that libarchive's own disk
// reader makes (owners, modes, times, links, hard links, attributes), and
// each member's line, with the checksum of its data, comes right after its
// last piece, before the lines queued after it.
TEST_F(Pipe, WritesWhatTheDiskReaderWouldInOrder)
{
    if (!has_xattrs)
        std::fprintf(stderr, "note: no user extended attributes here; that case is not covered\n");
    std::string want = reference_tar(paths, sb.path("ref.tar"));
    for (ArchivePipe::Limits limits :
         {ArchivePipe::Limits{}, ArchivePipe::Limits{1, 1, 1}, ArchivePipe::Limits{3, 100, 4096}}) {
        SCOPED_TRACE(limits.batch_items);
        std::vector<nlohmann::json> lines = through_pipe(sb.path("out.tar"), limits);
        EXPECT_TRUE(slurp(sb.path("out.tar")) == want) << "the archives differ";
        ASSERT_EQ(lines.size(), 2 * paths.size());
        for (std::size_t i = 0; i < paths.size(); i++) {
            const nlohmann::json &m = lines[2 * i];
            EXPECT_EQ(m.value("member", ""), kravncat::archive_io::member_name(paths[i]));
            EXPECT_EQ(lines[2 * i + 1], (nlohmann::json{{"kind", "after"}, {"n", i}}));
            if (m.value("file_type", "") != "file")
                continue;
            kravncat::Sha256 sum;
            std::string data = slurp(paths[i]);
            sum.update(data.data(), data.size());
            EXPECT_EQ(m.value("sha256", ""), sum.hex()) << paths[i];
        }
        EXPECT_EQ(lines[2 * 6].value("file_type", ""), "hardlink");
    }
}

// Files named by a directory's descriptor and their name, and directories
// given by their own descriptor, make the same tar byte for byte.
TEST_F(Pipe, FilesStagedByDirectoryAndNameMakeTheSameTar)
{
    std::string want = reference_tar(paths, sb.path("ref.tar"));
    by_place = true;
    std::vector<nlohmann::json> lines = through_pipe(sb.path("out.tar"), ArchivePipe::Limits{});
    EXPECT_TRUE(slurp(sb.path("out.tar")) == want) << "the archives differ";
    EXPECT_EQ(lines.size(), 2 * paths.size());
}

// A writing thread that fails stops the reading side at its next batch,
// even while the reader waits for room in a full queue, and says why;
// nothing hangs.
TEST_F(Pipe, AFailedWriteStopsTheReader)
{
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Writer w;
    kravncat::archive_io::WriteOptions opts;
    opts.compression = Compression::none;
    ASSERT_TRUE(w.open(full, opts));
    kravncat::manifest::Spool spool;
    ArchivePipe pipe(w, spool, ArchivePipe::Limits{1, 1, 1});
    ASSERT_TRUE(pipe.start());
    Source source;
    struct stat st;
    ASSERT_EQ(lstat(paths[3].c_str(), &st), 0);
    Added added = Added::ok;
    kravncat::manifest::Member m;
    // The reader gives up after a bounded number of pieces, never all of them.
    for (int i = 0; i < 1000 && added == Added::ok; i++)
        added = source.stage(
            paths[3], -1, st, [&](Piece &&p) { return pipe.piece(std::move(p)); }, &m);
    EXPECT_EQ(added, Added::output_error);
    EXPECT_FALSE(pipe.finish());
    EXPECT_EQ(w.output_errno(), ENOSPC) << w.error();
    close(full);
}

// A pipe given up half way (the reading side failed) drops what is queued
// and ends its thread.
TEST_F(Pipe, AbandonedPipeEndsItsThread)
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Writer w;
    ASSERT_TRUE(w.open(null, {}));
    kravncat::manifest::Spool spool;
    {
        ArchivePipe pipe(w, spool, ArchivePipe::Limits{2, 1 << 20, 1 << 20});
        ASSERT_TRUE(pipe.start());
        Source source;
        kravncat::manifest::Member m;
        for (const std::string &path : paths) {
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            source.stage(
                path, -1, st, [&](Piece &&p) { return pipe.piece(std::move(p)); }, &m);
        }
    }
    close(null);
}

// Memory that runs out on the writing thread is the caller's to meet, as
// when the reading side runs out: finish() throws it there, instead of the
// writing thread ending the process.
TEST_F(Pipe, WantOfMemoryOnTheWritingThreadReachesTheCaller)
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Writer w;
    ASSERT_TRUE(w.open(null, {}));
    kravncat::manifest::Spool spool;
    ArchivePipe pipe(w, spool);
    ASSERT_TRUE(pipe.start());
    EXPECT_TRUE(pipe.line([]() -> nlohmann::json { throw std::bad_alloc(); }));
    EXPECT_THROW(pipe.finish(), std::bad_alloc);
    close(null);
}

} // namespace
