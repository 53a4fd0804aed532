#include "archive_check.h"
#include "archive_io.h"
#include "digest.h"
#include "manifest.h"

#include "sandbox.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using kravncat::archive_io::Writer;

struct Built {
    std::vector<kravncat::manifest::Member> members;
};

// An archive at `out` of the sandbox files `rels` and a manifest whose
// lines pass through `edit` (which may drop one by returning false).
Built build(const kt::Sandbox &sb, const std::string &out, const std::vector<std::string> &rels,
            const std::function<bool(nlohmann::json &)> &edit = {})
{
    Built built;
    int fd = open(sb.path(out).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Writer w;
    kravncat::archive_io::WriteOptions opts;
    opts.compression = kravncat::archive_io::Compression::zstd;
    EXPECT_TRUE(w.open(fd, opts)) << w.error();
    kravncat::manifest::Spool spool;
    auto add = [&](nlohmann::json line) {
        if (!edit || edit(line))
            spool.add(line);
    };
    add({{"kind", "archive"}, {"format", kravncat::manifest::kFormat}});
    for (const std::string &rel : rels) {
        struct stat st;
        EXPECT_EQ(lstat(sb.path(rel).c_str(), &st), 0) << rel;
        kravncat::manifest::Member m;
        EXPECT_EQ(w.add(sb.path(rel), -1, st, &m), Writer::Added::ok) << w.error();
        add(kravncat::manifest::to_json(m));
        built.members.push_back(m);
    }
    add({{"kind", "end"}, {"members", rels.size()}, {"images", 0}, {"left_out", 0}});
    std::uint64_t size = 0;
    EXPECT_EQ(spool.rewind(&size), 0);
    EXPECT_TRUE(w.add_stream(kravncat::manifest::kMemberName, spool.file(), size)) << w.error();
    EXPECT_TRUE(w.close()) << w.error();
    close(fd);
    return built;
}

std::vector<std::string> check(const kt::Sandbox &sb, const std::string &archive)
{
    std::vector<std::string> failures;
    int fd = open(sb.path(archive).c_str(), O_RDONLY | O_CLOEXEC);
    kravncat::archive_io::Reader r;
    EXPECT_TRUE(r.open(fd)) << r.error();
    kravncat::archive_check::Check c([&](const kravncat::archive_check::Failure &f) {
        failures.push_back(f.object + ": " + f.text);
    });
    c.run(r, nullptr);
    close(fd);
    return failures;
}

class Archive : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sb.write("src/file", "some data\n");
        sb.symlink("file", "src/link");
        rels = {"src", "src/file", "src/link"};
    }
    kt::Sandbox sb;
    std::vector<std::string> rels;
};

// Members are named by their absolute path without its "/", with their
// kind, size and checksum; the whole archive checks out against itself.
TEST_F(Archive, RoundTripChecksOut)
{
    Built b = build(sb, "a.tar.zst", rels);
    ASSERT_EQ(b.members.size(), 3u);
    EXPECT_EQ(b.members[0].name, sb.path("src").substr(1));
    EXPECT_EQ(b.members[0].type, "directory");
    EXPECT_EQ(b.members[1].size, 10u);
    EXPECT_EQ(b.members[1].sha256.size(), 64u);
    EXPECT_EQ(b.members[2].type, "symlink");
    EXPECT_EQ(b.members[2].target, "file");
    EXPECT_EQ(check(sb, "a.tar.zst"), std::vector<std::string>{});
}

// A manifest that lies, or is cut short, is told with the member named.
TEST_F(Archive, ManifestMismatchesAreNamed)
{
    std::string file = sb.path("src/file").substr(1);
    struct Case {
        const char *what;
        std::function<bool(nlohmann::json &)> edit;
        std::string failure;
    } const cases[] = {
        {"no end", [](nlohmann::json &l) { return l["kind"] != "end"; },
         std::string(kravncat::manifest::kMemberName) + ": cut short: it has no end record"},
        {"unlisted", [&](nlohmann::json &l) { return l.value("member", "") != file; },
         file + ": not in the manifest"},
        {"wrong size",
         [&](nlohmann::json &l) {
             if (l.value("member", "") == file)
                 l["size"] = 11;
             return true;
         },
         file + ": size 10, the manifest says 11"},
        {"not ours", [](nlohmann::json &l) { return l["kind"] != "archive"; },
         std::string(kravncat::manifest::kMemberName) + ": not the manifest of a catalog archive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        build(sb, "b.tar.zst", rels, c.edit);
        std::vector<std::string> f = check(sb, "b.tar.zst");
        EXPECT_NE(std::find(f.begin(), f.end(), c.failure), f.end()) << ::testing::PrintToString(f);
    }
}

// A file that shrank after its size was taken is padded to that size and
// marked changed; its checksum is of the bytes stored, so it checks out.
TEST_F(Archive, ShrunkFileIsPaddedAndMarked)
{
    struct stat st;
    ASSERT_EQ(lstat(sb.path("src/file").c_str(), &st), 0);
    st.st_size += 100;
    int fd = open(sb.path("out.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Writer w;
    kravncat::archive_io::WriteOptions opts;
    opts.compression = kravncat::archive_io::Compression::none;
    ASSERT_TRUE(w.open(fd, opts));
    kravncat::manifest::Member m;
    // Through a descriptor the caller holds (an image's locked one), the
    // size given is the one stored.
    int src = open(sb.path("src/file").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(w.add(sb.path("src/file"), src, st, &m), Writer::Added::ok);
    close(src);
    EXPECT_TRUE(m.changed);
    EXPECT_EQ(m.size, 110u);
    EXPECT_TRUE(w.close());
    close(fd);
}

// Write errors are the output's, with the errno; a vanished source is no
// error.
TEST_F(Archive, OutputAndSourceFailuresAreTold)
{
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Writer w;
    ASSERT_TRUE(w.open(full, {}));
    struct stat st;
    ASSERT_EQ(lstat(sb.path("src/file").c_str(), &st), 0);
    kravncat::manifest::Member m;
    sb.write("gone", "x");
    struct stat gone;
    ASSERT_EQ(lstat(sb.path("gone").c_str(), &gone), 0);
    unlink(sb.path("gone").c_str());
    EXPECT_EQ(w.add(sb.path("gone"), -1, gone, &m), Writer::Added::vanished);
    Writer::Added added = w.add(sb.path("src/file"), -1, st, &m);
    bool closed = added == Writer::Added::ok && w.close();
    EXPECT_FALSE(closed);
    EXPECT_EQ(w.output_errno(), ENOSPC) << w.error();
    close(full);
}

// Thousands of members, names from one byte to hundreds of kilobytes (past
// the blocks names are kept in, and the table that finds them as it
// grows), some of them stored twice, left unlisted, listed twice or with
// a wrong checksum: every one is told, the unlisted ones in archive order.
TEST(ArchiveCheck, EveryMemberOfAManyIsCheckedByName)
{
    kt::Sandbox sb;
    std::vector<std::string> names;
    for (int i = 0; i < 5000; i++)
        names.push_back("m" + std::to_string(i) +
                        std::string(i % 997 == 0 ? 300000 : i % 7, 'x' + i % 3));
    names.push_back("z");
    auto content = [](const std::string &name) { return name.substr(0, 20) + "\n"; };
    archive *a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, sb.path("many.tar").c_str()), ARCHIVE_OK);
    auto put = [&](const std::string &name, const std::string &data) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    };
    for (const std::string &n : names)
        put(n, content(n));
    put(names[10], content(names[10]));
    put(names[4000], content(names[4000]));
    std::string manifest =
        "{\"kind\":\"archive\",\"format\":" + std::to_string(kravncat::manifest::kFormat) + "}\n";
    std::size_t listed = 0;
    for (std::size_t i = 0; i < names.size(); i++) {
        if (i == 3 || i == 2994 || i == names.size() - 1)
            continue;
        kravncat::manifest::Member m;
        m.name = names[i];
        m.type = "file";
        std::string data = content(names[i]);
        m.size = data.size();
        kravncat::Sha256 sum;
        sum.update(data.data(), data.size());
        m.sha256 = i == 1994 ? std::string(64, '0') : sum.hex();
        int times = i == 997 ? 2 : 1;
        for (int t = 0; t < times; t++, listed++)
            manifest += kravncat::manifest::to_json(m).dump() + "\n";
    }
    manifest +=
        nlohmann::json({{"kind", "end"}, {"members", listed}, {"images", 0}, {"left_out", 0}})
            .dump() +
        "\n";
    put(kravncat::manifest::kMemberName, manifest);
    archive_write_close(a);
    archive_write_free(a);

    std::vector<std::string> expected = {
        names[10] + ": stored twice",
        names[4000] + ": stored twice",
        names[997] + ": listed twice in the manifest",
        names[1994] + ": SHA-256 ",
        names[3] + ": not in the manifest",
        names[2994] + ": not in the manifest",
        "z: not in the manifest",
    };
    std::vector<std::string> got = check(sb, "many.tar");
    ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].substr(0, expected[i].size()), expected[i]) << i;
}

// A file swapped for a FIFO between its lstat and its open is archived as
// what was opened, at once: the open does not wait for a writer.
TEST_F(Archive, FileSwappedForAFifoIsNotWaitedFor)
{
    struct stat st;
    ASSERT_EQ(lstat(sb.path("src/file").c_str(), &st), 0);
    ASSERT_EQ(unlink(sb.path("src/file").c_str()), 0);
    ASSERT_EQ(mkfifo(sb.path("src/file").c_str(), 0600), 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Writer w;
    ASSERT_TRUE(w.open(null, {}));
    kravncat::manifest::Member m;
    EXPECT_EQ(w.add(sb.path("src/file"), -1, st, &m), Writer::Added::ok) << w.error();
    EXPECT_EQ(m.type, "other");
    EXPECT_EQ(m.size, 0u);
    EXPECT_TRUE(w.close());
    close(null);
}

} // namespace
