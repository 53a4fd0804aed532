// The files that hold one image, listed from a real catalog tree while a
// second process watches the image's lock.
#include "inherited_descriptors.h"
#include "kt.h"
#include "zovodeviv_int.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using kt::is_alloc_line;

using kt::LockHolder;

constexpr char kListContext[] = "db_getImgBackupList";

constexpr char kClient[] = "c1";
constexpr char kImage[] = "pol_1234567890_FULL.f";
// The image directory in structure 2, the structure in force at load.
constexpr char kDir[] = "quillmere/db/images/c1/1234000000";

std::string in_dir(const std::string &name)
{
    return std::string(kDir) + "/" + name;
}

std::string in_catstore(const std::string &name)
{
    return in_dir("catstore/" + name);
}

// The file as the library names it.
std::string lib(const std::string &rel)
{
    return kt::Sandbox::lib(rel);
}

std::vector<std::string> paths_of(const backup_list *l)
{
    std::vector<std::string> out;
    for (; l != nullptr; l = l->next)
        out.push_back(l->path);
    return out;
}

std::string final_line(int status, const char *client, const char *image)
{
    return "error " + std::to_string(status) + " client " + client + " image " + image;
}

// Structure 2 with client c1's image pol_1234567890_FULL.f and an empty
// catstore directory; one try per lock, so a held byte fails at once.
class ImageLists : public kt::SandboxTest
{
protected:
    // The retry policy is read afresh for the configuration of this test.
    kt::FakeClock policy_clock_{kt::fresh_policy_time()};

    ImageLists()
    {
        sb.write_config("IMAGE_LOCK_TRY_COUNT = 1\nIMAGE_LOCK_TRY_DELAY = 0\n");
        sb.write(in_dir(kImage), "header\n");
        sb.mkdir(in_catstore(""));
    }

    void fresh_catstore() const
    {
        kt::remove_tree(sb.path(in_catstore("")));
        sb.mkdir(in_catstore(""));
    }

    // The allocation-failure lines logged, under any context.
    size_t alloc_lines() const
    {
        size_t n = 0;
        for (const auto &l : log.lines())
            n += l.level == CB_LOG_ERROR && is_alloc_line(l.message) ? 1 : 0;
        return n;
    }

    // Nobody holds byte 0 of the image or of its directory's lock file.
    void expect_unlocked(const std::string &image = kImage)
    {
        EXPECT_FALSE(holder.probe(sb.path(in_dir(image)), 0, 'W').held) << image;
        if (sb.exists(in_dir(".lck"))) {
            EXPECT_FALSE(holder.probe(sb.path(in_dir(".lck")), 0, 'W').held);
        }
    }

    LockHolder holder;
};

TEST_F(ImageLists, OneImageListRequest)
{
    sb.write(in_catstore("pol_1234567890_FULL.f-list"),
             "/any/dir/part1\n/any/dir/part2\n/any/dir/part3\n");
    for (const char *part : {"part1", "part2", "part3"})
        sb.write(in_catstore(part), "data");

    backup_list *list = nullptr;
    int status = 5;
    db_img_lock_handle *h = db_getImgBackupList(kClient, kImage, &list, &status);
    ASSERT_NE(h, nullptr) << log.dump();
    EXPECT_EQ(status, 5); // written only on failure
    EXPECT_EQ(list, h->file_list);
    std::vector<std::string> expected = {
        lib(in_dir(kImage)),       lib(in_catstore("pol_1234567890_FULL.f-list")),
        lib(in_catstore("part1")), lib(in_catstore("part2")),
        lib(in_catstore("part3")),
    };
    EXPECT_EQ(paths_of(list), expected);
    EXPECT_TRUE(log.empty()) << log.dump();

    // While the handle lives the image is ours for reading: writers are out,
    // readers are not, and the directory lock has been let go.
    const std::string image = sb.path(in_dir(kImage));
    LockHolder::Probe p = holder.probe(image, 0, 'W');
    EXPECT_TRUE(p.held);
    EXPECT_EQ(p.type, 'R');
    EXPECT_EQ(p.pid, getpid());
    EXPECT_NE(holder.lock(image, 0, 'W'), 0);
    EXPECT_FALSE(holder.probe(image, 0, 'R').held);
    EXPECT_FALSE(holder.probe(sb.path(in_dir(".lck")), 0, 'W').held);

    EXPECT_EQ(db_freeImgBackupList(h), CATBK_OK);
    EXPECT_EQ(holder.lock(image, 0, 'W'), 0);
    EXPECT_EQ(holder.unlock(image, 0), 0);
    EXPECT_EQ(db_freeImgBackupList(nullptr), CATBK_OK);
}

// The list file's content, with the catstore files present, against what
// the list holds after the image and the list file, or the failure.
TEST_F(ImageLists, ListFileContents)
{
    const std::string dir = lib(kDir);
    // An entry whose catstore path takes 1022 characters: its plain name
    // and ".Z" would fit, ".Zl" does not, and the entry is never looked for
    // past the name that cannot be spelled.
    const std::string edge(1022 - dir.size() - std::string("/catstore/").size(), 'e');
    // A line of 1023 characters and more is read 1023 characters at a time.
    const std::string chunk1 = "/" + std::string(1016, 'x') + "/part1";
    ASSERT_EQ(chunk1.size(), 1023u);
    const std::string chunk1_cut = "/" + std::string(1017, 'x') + "/part";
    ASSERT_EQ(chunk1_cut.size(), 1023u);
    const std::string very_long(1000, 'v');

    struct Case {
        const char *what;
        std::optional<std::string> list_file; // nullopt: no list file
        std::vector<std::string> files;       // in catstore
        int status;
        std::vector<std::string> entries; // after the image and the list file
        std::string own_line;             // the failure's line before the final one
    } cases[] = {
        {"separators",
         "/any/dir/part1\nC:\\any\\dir\\part2\n/part3\n",
         {"part1", "part2", "part3"},
         CATBK_OK,
         {"part1", "part2", "part3"},
         ""},
        {"last line without newline",
         "/a/part1\n/a/part2",
         {"part1", "part2"},
         CATBK_OK,
         {"part1", "part2"},
         ""},
        {"line without separator",
         "/a/part1\npart4\n/a/part2\n",
         {"part1", "part2", "part4"},
         CATBK_ERR_LIST_ENTRY,
         {},
         ""},
        {"empty line", "/a/part1\n\n/a/part2\n", {"part1", "part2"}, CATBK_ERR_LIST_ENTRY, {}, ""},
        {"trailing separator", "/a/part5/\n", {}, CATBK_OK, {""}, ""},
        // ".." would name the image directory, out of catstore: no file.
        {"parent entry", "/a/part1\n/a/..\n", {"part1"}, CATBK_ERR_LIST_ENTRY, {}, ""},
        {"compressed from then on",
         "/a/part1\n/a/part2\n/a/part3\n",
         {"part1", "part2.Z", "part3"},
         CATBK_ERR_OPEN,
         {},
         ""},
        {"compressed name before plain",
         "/a/part2\n/a/part7\n",
         {"part2.Z", "part7", "part7.Zs"},
         CATBK_OK,
         {"part2.Z", "part7.Zs"},
         ""},
        {"suffix order",
         "/a/part6\n/a/part8\n",
         {"part6.Zl", "part6.Z", "part8.Zs", "part8.Z"},
         CATBK_OK,
         {"part6.Zl", "part8.Z"},
         ""},
        {"absent entry", "/a/part9\n", {}, CATBK_ERR_OPEN, {}, ""},
        {"no list file", std::nullopt, {}, CATBK_OK, {}, ""},
        {"empty list file", "", {}, CATBK_OK, {}, ""},
        {"long line", chunk1 + "/part2\n", {"part1", "part2"}, CATBK_OK, {"part1", "part2"}, ""},
        {"long line, tail without separator",
         chunk1_cut + "1\n",
         {"part"},
         CATBK_ERR_LIST_ENTRY,
         {},
         ""},
        {"entry path too long",
         "/a/" + very_long + "\n",
         {},
         CATBK_ERR_SYSCALL,
         {},
         "Zp_snprintf() failed, image_path " + dir + " pt " + very_long},
        {"compressed name too long",
         "/a/" + edge + "\n",
         {},
         CATBK_ERR_SYSCALL,
         {},
         "Zp_snprintf() failed, image_path " + dir + " pt " + edge},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_catstore();
        if (c.list_file)
            sb.write(in_catstore("pol_1234567890_FULL.f-list"), *c.list_file);
        for (const std::string &f : c.files)
            sb.write(in_catstore(f), "data");
        log.clear();

        backup_list *list = nullptr;
        int status = -1;
        db_img_lock_handle *h = db_getImgBackupList(kClient, kImage, &list, &status);
        if (c.status == CATBK_OK) {
            ASSERT_NE(h, nullptr) << log.dump();
            std::vector<std::string> expected = {lib(in_dir(kImage))};
            if (c.list_file)
                expected.push_back(lib(in_catstore("pol_1234567890_FULL.f-list")));
            for (const std::string &e : c.entries)
                expected.push_back(lib(in_catstore(e)));
            EXPECT_EQ(paths_of(list), expected);
            EXPECT_EQ(status, -1);
            EXPECT_TRUE(log.empty()) << log.dump();
            EXPECT_EQ(db_freeImgBackupList(h), CATBK_OK);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(status, c.status);
            std::vector<kt::LogLine> expected;
            if (!c.own_line.empty())
                expected.push_back({CB_LOG_ERROR, "db_getImgBackupList", c.own_line});
            expected.push_back(
                {CB_LOG_ERROR, "db_getImgBackupList", final_line(c.status, kClient, kImage)});
            EXPECT_EQ(log.lines(), expected) << log.dump();
        }
        expect_unlocked();
    }
}

// The list-line scan compares bytes with '/', '\\' and '\n' only: a byte
// above 0x7F (a negative char on x86-64, a large one on arm64) is part of
// the name, in the directory part and in the entry alike, and an entry
// whose last byte is 0xFF is not cut at it.
TEST_F(ImageLists, ListLineBytesAboveAscii)
{
    for (int b = 0x80; b <= 0xff; b++) {
        const std::string byte(1, static_cast<char>(b));
        SCOPED_TRACE(b);
        fresh_catstore();
        const std::string first = "e" + byte + "ntry", last = "end" + byte;
        sb.write(in_catstore("pol_1234567890_FULL.f-list"),
                 "/d" + byte + "/" + first + "\nC:\\" + byte + "\\" + last + "\n");
        sb.write(in_catstore(first), "data");
        sb.write(in_catstore(last), "data");

        backup_list *list = nullptr;
        int status = -1;
        db_img_lock_handle *h = db_getImgBackupList(kClient, kImage, &list, &status);
        ASSERT_NE(h, nullptr) << log.dump();
        EXPECT_EQ(paths_of(list),
                  (std::vector<std::string>{lib(in_dir(kImage)),
                                            lib(in_catstore("pol_1234567890_FULL.f-list")),
                                            lib(in_catstore(first)), lib(in_catstore(last))}));
        EXPECT_EQ(db_freeImgBackupList(h), CATBK_OK);
    }
    EXPECT_TRUE(log.empty()) << log.dump();
}

// A list file that is not a regular file (a directory, a FIFO or socket
// planted there) fails the request at once, without blocking: the header
// alone would leave the rest of a large image out of its backup.  (A list
// file that opens but cannot be read fails it as well: the read faults of
// the table below.)
TEST_F(ImageLists, ListFileThatIsNoRegularFile)
{
    const std::string list_file = in_catstore("pol_1234567890_FULL.f-list");
    struct Case {
        const char *what;
        std::function<void()> plant;
        int err;
    } const cases[] = {
        {"directory", [&] { sb.mkdir(list_file); }, EISDIR},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(sb.path(list_file).c_str(), 0644), 0); }, ENXIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kt::remove_tree(sb.path(list_file));
        ::unlink(sb.path(list_file).c_str());
        c.plant();
        log.clear();
        backup_list *list = nullptr;
        int status = 0;
        EXPECT_EQ(db_getImgBackupList(kClient, kImage, &list, &status), nullptr);
        EXPECT_EQ(status, CATBK_ERR_INVALID);
        EXPECT_EQ(list, nullptr);
        std::vector<kt::LogLine> expected = {
            {CB_LOG_ERROR, "db_getImgBackupList",
             "Unable to open " + lib(list_file) + ": " + std::strerror(c.err) + " (" +
                 std::to_string(c.err) + ")"},
            {CB_LOG_ERROR, "db_getImgBackupList", final_line(CATBK_ERR_INVALID, kClient, kImage)},
        };
        EXPECT_EQ(log.lines(), expected) << log.dump();
        expect_unlocked();
    }
}

// A list file that is there but out of reach for the caller fails both
// requests: the header alone would be a partial backup, and "not large"
// a wrong answer.
TEST_F(ImageLists, ListFileOutOfReach)
{
    KT_NEEDS_OTHER_USER();
    const std::string list_file = in_catstore("pol_1234567890_FULL.f-list");
    sb.write(list_file, "/any/dir/part1\n");
    sb.write(in_catstore("part1"), "data");
    sb.write(in_dir(".lck"));
    sb.chmod(in_dir(".lck"), 0666);
    struct Case {
        const char *what;
        const char *chmod_target;
        const char *context;
        const char *action;
    } cases[] = {
        {"list file unreadable", "list", "db_getImgBackupList", "open"},
        {"catstore unsearchable", "catstore", "db_lockNCheckLargeDotf", "examine"},
    };
    for (const auto &c : cases) {
        std::string target = std::string(c.chmod_target) == "list" ? list_file : in_catstore("");
        sb.chmod(target, 0);
        kt::ChildResult r = kt::run_unprivileged([&](kt::ChildChannel &ch) {
            kt::LogCapture child_log;
            int status = 0;
            db_img_lock_handle *h;
            if (std::string(c.context) == "db_getImgBackupList") {
                backup_list *list = nullptr;
                h = db_getImgBackupList(kClient, kImage, &list, &status);
            } else {
                int is_large = 7;
                h = db_lockNCheckLargeDotf(kClient, kImage, &status, &is_large);
                if (is_large != 0)
                    return 3;
            }
            for (const auto &l : child_log.lines())
                ch.send(l.context + ": " + l.message + "\n");
            return h == nullptr ? status : 1;
        });
        sb.chmod(target, 0755);
        EXPECT_EQ(r.exit_code, CATBK_ERR_INVALID) << c.what << "\n" << r.output;
        EXPECT_EQ(r.output, std::string(c.context) + ": Unable to " + c.action + " " +
                                lib(list_file) + ": " + std::strerror(EACCES) + " (13)\n" +
                                c.context + ": " + final_line(CATBK_ERR_INVALID, kClient, kImage) +
                                "\n")
            << c.what;
        expect_unlocked();
    }
}

// The list reader tells a read error from the end of the list file by the
// stream's indicators, so a read failed through the seam must leave them
// as a real read error does (a directory read as a stream): the error
// indicator set, the end-of-file one not, and nothing of the buffered text
// lost or, on a stream open for update, written.
TEST_F(ImageLists, SeamReadFailureLeavesTheStreamAsARealOneDoes)
{
    const std::string text = "one\ntwo\nthree\n";
    sb.write("lines", text);
    sb.mkdir("dir");
    char buf[64];
    FILE *dir = std::fopen(sb.path("dir").c_str(), "re");
    ASSERT_NE(dir, nullptr);
    errno = 0;
    ASSERT_EQ(std::fgets(buf, sizeof buf, dir), nullptr);
    const int real_err = errno;
    const bool real_error = std::ferror(dir) != 0, real_end = std::feof(dir) != 0;
    std::fclose(dir);
    ASSERT_EQ(real_err, EISDIR);
    ASSERT_TRUE(real_error);
    ASSERT_FALSE(real_end);

    struct Case {
        std::string what;
        const char *mode;
        kt::Sys fn;
    } cases[] = {
        {"fgets, read-only stream", "re", kt::Sys::fgets},
        {"fgets, update stream", "r+e", kt::Sys::fgets},
        {"getline, read-only stream", "re", kt::Sys::getline},
        {"getline, update stream", "r+e", kt::Sys::getline},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FILE *f = std::fopen(sb.path("lines").c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        char *line = nullptr;
        std::size_t cap = 0;
        auto next = [&]() -> std::string {
            if (c.fn == kt::Sys::fgets)
                return std::fgets(buf, sizeof buf, f) != nullptr ? buf : "(none)";
            return getline(&line, &cap, f) >= 0 ? line : "(none)";
        };
        EXPECT_EQ(next(), "one\n");
        int err = 0;
        std::string failed;
        {
            kt::SysFaultScope scope({c.fn, real_err}, true);
            errno = 0;
            failed = next();
            err = errno;
            EXPECT_TRUE(scope.injected());
        }
        EXPECT_EQ(failed, "(none)");
        EXPECT_EQ(err, real_err);
        EXPECT_EQ(std::ferror(f) != 0, real_error);
        EXPECT_EQ(std::feof(f) != 0, real_end);
        std::clearerr(f);
        EXPECT_EQ(next(), "two\n");
        std::free(line);
        EXPECT_EQ(std::fclose(f), 0);
        EXPECT_EQ(sb.read("lines"), text);
    }
}

// The list file's reading and the entries' existence tests failing
// through the system-call seam.  A read that fails after some lines fails
// the request (the rest of the image would be missing); a catstore
// directory that does not open costs only the relative tests; an entry
// that cannot be tested is not there.  The entry's second test, made when
// it is added, still decides: an entry gone by then is left out.  Nothing
// stays locked, open or allocated.
TEST_F(ImageLists, ListingFailuresThroughTheSeam)
{
    const std::string list_name = "pol_1234567890_FULL.f-list";
    std::string text;
    std::vector<std::string> whole = {lib(in_dir(kImage)), lib(in_catstore(list_name))};
    for (int i = 0; i < 6; i++) {
        const std::string e = "e" + std::to_string(i);
        text += "/src/dir/" + e + "\n";
        sb.write(in_catstore(e), "data");
        whole.push_back(lib(in_catstore(e)));
    }
    sb.write(in_catstore(list_name), text);
    std::vector<std::string> without_e0 = whole;
    without_e0.erase(without_e0.begin() + 2);
    auto failed = [&](int status, std::vector<kt::LogLine> lines) {
        lines.push_back({CB_LOG_ERROR, kListContext, final_line(status, kClient, kImage)});
        return lines;
    };
    const std::string read_line = "Unable to read " + lib(in_catstore(list_name)) + ": " +
                                  std::strerror(EIO) + " (" + std::to_string(EIO) + ")";
    struct Case {
        std::string what;
        kt::SysFault fault;
        int status;
        std::vector<kt::LogLine> lines; // before the final line; the
                                        // allocation line is matched apart
        std::vector<std::string> paths;
    } cases[] = {
        {"read fails after three lines",
         {kt::Sys::fgets, EIO, 4},
         CATBK_ERR_INVALID,
         failed(CATBK_ERR_INVALID, {{CB_LOG_ERROR, kListContext, read_line}}),
         {}},
        {"read runs out of memory after three lines",
         {kt::Sys::fgets, ENOMEM, 4},
         CATBK_ERR_ALLOC,
         {},
         {}},
        // The first open under catstore is the list file's.
        {"catstore directory does not open",
         {kt::Sys::open, EMFILE, 2, 1, "catstore"},
         CATBK_OK,
         {},
         whole},
        {"an entry cannot be tested under any name",
         {kt::Sys::faccessat, EIO, 3, 4},
         CATBK_ERR_OPEN,
         failed(CATBK_ERR_OPEN, {}),
         {}},
        {"an entry gone when it is added",
         {kt::Sys::faccessat, ENOENT, 2},
         CATBK_OK,
         {},
         without_e0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const int descriptors = kt::open_descriptors();
        backup_list *list = nullptr;
        int status = -1;
        std::vector<std::string> got;
        long live = 0;
        {
            kt::AllocScope allocations;
            db_img_lock_handle *h;
            {
                kt::SysFaultScope scope(c.fault);
                h = db_getImgBackupList(kClient, kImage, &list, &status);
                EXPECT_TRUE(scope.injected());
            }
            {
                kt::AllocSuspend own;
                got = paths_of(list);
            }
            EXPECT_EQ(h == nullptr, c.status != CATBK_OK);
            if (h != nullptr) {
                EXPECT_TRUE(holder.probe(sb.path(in_dir(kImage)), 0, 'W').held);
            }
            EXPECT_EQ(db_freeImgBackupList(h), CATBK_OK);
            allocations.stop();
            live = allocations.live();
        }
        if (kt::AllocScope::supported()) {
            EXPECT_EQ(live, 0);
        }
        EXPECT_EQ(kt::open_descriptors(), descriptors);
        expect_unlocked();
        EXPECT_EQ(got, c.paths);
        if (c.status == CATBK_OK) {
            EXPECT_TRUE(log.empty()) << log.dump();
            continue;
        }
        EXPECT_EQ(status, c.status);
        if (c.status == CATBK_ERR_ALLOC) {
            ASSERT_EQ(log.lines().size(), 2u) << log.dump();
            EXPECT_TRUE(is_alloc_line(log.lines()[0].message)) << log.dump();
            EXPECT_EQ(log.lines()[1].message, final_line(c.status, kClient, kImage));
        } else {
            EXPECT_EQ(log.lines(), c.lines) << log.dump();
        }
    }
}

// Which file is locked and listed first, and which list file belongs to it.
TEST_F(ImageLists, ImageNameForms)
{
    struct Case {
        const char *image;
        bool has_list_file; // pol_1234567890_FULL.f-list is listed and read
    } cases[] = {
        {"pol_1234567890_FULL", false},    {"pol_1234567890_FULL.f", true},
        {"pol_1234567890_FULL.f.Z", true}, {"pol_1234567890_FULL.f.Zl", true},
        {"pol_1234567890_FULL.Zs", false},
    };
    sb.write(in_catstore("pol_1234567890_FULL.f-list"), "/a/part1\n");
    sb.write(in_catstore("part1"), "data");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        sb.write(in_dir(c.image), "header");
        backup_list *list = nullptr;
        db_img_lock_handle *h = db_getImgBackupList(kClient, c.image, &list, nullptr);
        ASSERT_NE(h, nullptr) << log.dump();
        std::vector<std::string> expected = {lib(in_dir(c.image))};
        if (c.has_list_file) {
            expected.push_back(lib(in_catstore("pol_1234567890_FULL.f-list")));
            expected.push_back(lib(in_catstore("part1")));
        }
        EXPECT_EQ(paths_of(list), expected);
        EXPECT_EQ(holder.probe(sb.path(in_dir(c.image)), 0, 'W').pid, getpid());
        EXPECT_EQ(db_freeImgBackupList(h), CATBK_OK);
        expect_unlocked(c.image);
    }
}

// Failures before any list is built: each ends with the final line, leaves
// nothing locked, and behaves alike without a status pointer.
TEST_F(ImageLists, RequestsRefused)
{
    backup_list sentinel = {nullptr, nullptr};
    struct Case {
        const char *what;
        const char *client;
        const char *image;
        bool null_list;
        bool non_empty_list;
        int status;
        bool alloc_line;        // "%s.%d: memory allocation failed"
        size_t path_lines;      // lines of cat_image_path
        bool lock_file_created; // the image directory's .lck is made
    } cases[] = {
        {"null list", kClient, kImage, true, false, CATBK_ERR_INVALID, false, 0, false},
        {"list not empty", kClient, kImage, false, true, CATBK_ERR_INVALID, false, 0, false},
        {"null client", nullptr, kImage, false, false, CATBK_ERR_ALLOC, true, 0, false},
        {"null image", kClient, nullptr, false, false, CATBK_ERR_ALLOC, true, 0, false},
        {"empty image", kClient, "", false, false, CATBK_ERR_ALLOC, true, 0, false},
        {"invalid image name", kClient, "pol_1234567890_XXXX.f", false, false, CATBK_ERR_ALLOC,
         true, 1, false},
        {"client with a separator", "c1/../c1", kImage, false, false, CATBK_ERR_INVALID, false, 1,
         false},
        {"image name dot-dot", kClient, "..", false, false, CATBK_ERR_INVALID, false, 1, false},
        {"missing image", kClient, "pol_1234567891_FULL.f", false, false, CATBK_ERR_NOENT, false, 0,
         true},
        {"missing image directory", "c2", kImage, false, false, CATBK_ERR_NOENT, false, 0, false},
    };
    bool lock_file_made = false; // by an earlier case
    for (const Case &c : cases) {
        for (bool with_status : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (with_status ? "" : ", null status"));
            log.clear();
            backup_list *list = c.non_empty_list ? &sentinel : nullptr;
            int status = -1;
            db_img_lock_handle *h = db_getImgBackupList(
                c.client, c.image, c.null_list ? nullptr : &list, with_status ? &status : nullptr);
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(status, with_status ? c.status : -1);
            EXPECT_EQ(list, c.non_empty_list ? &sentinel : nullptr);
            EXPECT_EQ(sentinel.path, nullptr);
            EXPECT_EQ(log.of("cat_image_path").size(), c.path_lines) << log.dump();
            std::vector<kt::LogLine> own = log.of("db_getImgBackupList");
            ASSERT_FALSE(own.empty());
            EXPECT_EQ(own.size(), c.alloc_line ? 2u : 1u) << log.dump();
            if (c.alloc_line) {
                EXPECT_TRUE(is_alloc_line(own.front().message)) << log.dump();
            }
            EXPECT_EQ(own.back(), (kt::LogLine{CB_LOG_ERROR, "db_getImgBackupList",
                                               final_line(c.status, c.client ? c.client : "(null)",
                                                          c.image ? c.image : "(null)")}));
            lock_file_made = lock_file_made || c.lock_file_created;
            EXPECT_EQ(sb.exists(in_dir(".lck")), lock_file_made);
            expect_unlocked();
        }
    }
}

TEST_F(ImageLists, WriterHoldsTheImage)
{
    const std::string image = sb.path(in_dir(kImage));
    ASSERT_EQ(holder.lock(image, 0, 'W'), 0);
    backup_list *list = nullptr;
    int status = 0;
    EXPECT_EQ(db_getImgBackupList(kClient, kImage, &list, &status), nullptr);
    EXPECT_EQ(status, CATBK_ERR_SYSCALL);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(log.has(CB_LOG_ERROR, "db_getImgBackupList",
                        final_line(CATBK_ERR_SYSCALL, kClient, kImage)))
        << log.dump();
    // The directory lock went with the failure.
    EXPECT_FALSE(holder.probe(sb.path(in_dir(".lck")), 0, 'W').held);
}

// The handle's release frees what it holds and leaves its stream to the
// caller.  (Under AddressSanitizer the scopes track nothing and its leak
// check stands in.)
TEST_F(ImageLists, HandleRelease)
{
    FILE *f = std::fopen(sb.path(in_dir(kImage)).c_str(), "r");
    ASSERT_NE(f, nullptr);
    {
        kt::AllocScope scope;
        auto *h = static_cast<db_img_lock_handle *>(std::calloc(1, sizeof(db_img_lock_handle)));
        backup_list *tail = nullptr;
        ASSERT_EQ(add_Backup_Include(&h->file_list, &tail, sb.path(in_dir(kImage)).c_str(), 1), 0);
        ASSERT_EQ(add_Backup_Include(&h->file_list, &tail, sb.path(kDir).c_str(), 1), 0);
        h->image_file = f;
        free_IMG_LOCK_HANDLE(h);
        free_IMG_LOCK_HANDLE(nullptr);
        scope.stop();
        EXPECT_EQ(scope.live(), 0);
    }
    EXPECT_EQ(std::fclose(f), 0); // still open

    // Without a stream the release reports 26 and frees all the same.
    kt::AllocScope scope;
    auto *h = static_cast<db_img_lock_handle *>(std::calloc(1, sizeof(db_img_lock_handle)));
    EXPECT_EQ(db_freeImgBackupList(h), CATBK_ERR_INVALID);
    scope.stop();
    EXPECT_EQ(scope.live(), 0);
}

// Every allocation of one whole request fails in turn: each failure ends
// the request with 10, unlocked, with nothing left allocated.
TEST_F(ImageLists, AllocationFailures)
{
    if (!kt::AllocScope::supported())
        GTEST_SKIP() << "allocation tracking is off under AddressSanitizer";
    sb.write(in_catstore("pol_1234567890_FULL.f-list"), "/a/part1\n/a/part2\n/a/part3\n");
    for (const char *part : {"part1", "part2.Z", "part3.Zs"})
        sb.write(in_catstore(part), "data");
    const std::vector<std::string> expected = {
        lib(in_dir(kImage)),          lib(in_catstore("pol_1234567890_FULL.f-list")),
        lib(in_catstore("part1")),    lib(in_catstore("part2.Z")),
        lib(in_catstore("part3.Zs")),
    };
    kt::SleepScale fast(1);

    backup_list *list = nullptr;
    db_img_lock_handle *h = nullptr;
    int status = -1;
    std::vector<std::string> got;
    auto prepare = [&] {
        log.clear();
        list = nullptr;
        status = -1;
    };
    auto run = [&] {
        h = db_getImgBackupList(kClient, kImage, &list, &status);
        {
            kt::AllocSuspend mine; // the test's copy is no allocation of the request
            got = paths_of(list);
        }
        if (h != nullptr)
            db_freeImgBackupList(h);
    };
    auto check = [&](long n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        if (h != nullptr) {
            // Only an allocation the C library can do without (a stream's
            // buffer) may go unnoticed: then the list is whole, and nothing
            // was retried or logged.
            EXPECT_EQ(got, expected);
            EXPECT_EQ(status, -1);
            EXPECT_TRUE(log.empty()) << log.dump();
        } else {
            EXPECT_EQ(status, CATBK_ERR_ALLOC) << log.dump();
            EXPECT_EQ(list, nullptr);
            EXPECT_TRUE(log.has(CB_LOG_ERROR, "db_getImgBackupList",
                                final_line(CATBK_ERR_ALLOC, kClient, kImage)))
                << log.dump();
            EXPECT_EQ(alloc_lines(), 1u) << log.dump();
        }
        expect_unlocked();
    };
    kt::alloc_sweep(prepare, run, check);
}

TEST_F(ImageLists, LargeHeaderCheckAllocationFailures)
{
    if (!kt::AllocScope::supported())
        GTEST_SKIP() << "allocation tracking is off under AddressSanitizer";
    sb.write(in_catstore("pol_1234567890_FULL.f-list"), "/a/part1\n");
    int is_large = -1;
    int status = -1;
    db_img_lock_handle *h = nullptr;
    auto prepare = [&] {
        log.clear();
        is_large = -1;
        status = -1;
    };
    auto run = [&] {
        h = db_lockNCheckLargeDotf(kClient, kImage, &status, &is_large);
        db_freeImgBackupList(h);
    };
    auto check = [&](long n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(status, CATBK_ERR_ALLOC);
        EXPECT_EQ(is_large, -1); // every allocation comes before the image is locked
        EXPECT_EQ(alloc_lines(), 1u) << log.dump();
        EXPECT_TRUE(log.has(CB_LOG_ERROR, "db_lockNCheckLargeDotf",
                            final_line(CATBK_ERR_ALLOC, kClient, kImage)))
            << log.dump();
        expect_unlocked();
    };
    kt::alloc_sweep(prepare, run, check);
}

// ---- the large header check ---------------------------------------------

TEST_F(ImageLists, LargeHeaderCheck)
{
    struct Case {
        const char *what;
        const char *image;
        std::vector<std::string> catstore;
        int is_large; // what the flag holds afterwards, from 7
    } cases[] = {
        {"list file", kImage, {"pol_1234567890_FULL.f-list"}, 1},
        {"no list file", kImage, {}, 0},
        {"compressed list file only", kImage, {"pol_1234567890_FULL.f-list.Z"}, 0},
        {"compressed header", "pol_1234567890_FULL.f.Zs", {"pol_1234567890_FULL.f-list"}, 1},
        {"no header", "pol_1234567890_FULL", {"pol_1234567890_FULL.f-list"}, 7},
        {"compressed, no header", "pol_1234567890_FULL.Z", {"pol_1234567890_FULL.f-list"}, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_catstore();
        for (const std::string &f : c.catstore)
            sb.write(in_catstore(f), "");
        sb.write(in_dir(c.image), "header");
        int status = 5;
        int is_large = 7;
        db_img_lock_handle *h = db_lockNCheckLargeDotf(kClient, c.image, &status, &is_large);
        ASSERT_NE(h, nullptr) << log.dump();
        EXPECT_EQ(status, 5);
        EXPECT_EQ(is_large, c.is_large);
        EXPECT_EQ(h->file_list, nullptr);
        LockHolder::Probe p = holder.probe(sb.path(in_dir(c.image)), 0, 'W');
        EXPECT_EQ(p.type, 'R');
        EXPECT_EQ(p.pid, getpid());
        EXPECT_EQ(db_freeImgBackupList(h), CATBK_OK);
        expect_unlocked(c.image);
        EXPECT_TRUE(log.empty()) << log.dump();
    }
    // Without a flag the check only locks.
    db_img_lock_handle *h = db_lockNCheckLargeDotf(kClient, kImage, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(holder.probe(sb.path(in_dir(kImage)), 0, 'W').pid, getpid());
    EXPECT_EQ(db_freeImgBackupList(h), CATBK_OK);
}

TEST_F(ImageLists, LargeHeaderCheckFailures)
{
    struct Case {
        const char *what;
        const char *client;
        const char *image;
        int status;
        std::vector<kt::LogLine> lines;
    } cases[] = {
        {"missing image directory",
         "c2",
         kImage,
         CATBK_ERR_NOENT,
         {{CB_LOG_ERROR, "db_lockNCheckLargeDotf", final_line(CATBK_ERR_NOENT, "c2", kImage)}}},
        {"invalid image name",
         kClient,
         "pol_1234567890_FULX.f",
         CATBK_ERR_ALLOC,
         {{CB_LOG_ERROR, "cat_image_path", "invalid image_file_name: pol_1234567890_FULX.f"},
          {CB_LOG_ERROR, "db_lockNCheckLargeDotf", "<allocation line>"},
          {CB_LOG_ERROR, "db_lockNCheckLargeDotf",
           final_line(CATBK_ERR_ALLOC, kClient, "pol_1234567890_FULX.f")}}},
        {"null names",
         nullptr,
         nullptr,
         CATBK_ERR_ALLOC,
         {{CB_LOG_ERROR, "db_lockNCheckLargeDotf", "<allocation line>"},
          {CB_LOG_ERROR, "db_lockNCheckLargeDotf",
           final_line(CATBK_ERR_ALLOC, "(null)", "(null)")}}},
        {"client with a separator",
         "../c1",
         kImage,
         CATBK_ERR_INVALID,
         {{CB_LOG_ERROR, "cat_image_path", "<refusal>"},
          {CB_LOG_ERROR, "db_lockNCheckLargeDotf",
           final_line(CATBK_ERR_INVALID, "../c1", kImage)}}},
    };
    for (const Case &c : cases) {
        for (bool with_status : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (with_status ? "" : ", null status"));
            log.clear();
            int status = -1;
            int is_large = 7;
            EXPECT_EQ(db_lockNCheckLargeDotf(c.client, c.image, with_status ? &status : nullptr,
                                             &is_large),
                      nullptr);
            EXPECT_EQ(status, with_status ? c.status : -1);
            EXPECT_EQ(is_large, 7); // every failure here comes before the lock
            // The lines of the image path and of the check itself.
            std::vector<kt::LogLine> got;
            for (const kt::LogLine &l : log.lines())
                if (l.context == "cat_image_path" || l.context == "db_lockNCheckLargeDotf")
                    got.push_back(l);
            ASSERT_EQ(got.size(), c.lines.size()) << log.dump();
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_EQ(got[i].level, c.lines[i].level) << i;
                EXPECT_EQ(got[i].context, c.lines[i].context) << i;
                if (c.lines[i].message == "<allocation line>") {
                    EXPECT_TRUE(is_alloc_line(got[i].message)) << got[i].message;
                } else if (c.lines[i].message != "<refusal>") {
                    EXPECT_EQ(got[i].message, c.lines[i].message);
                }
            }
            expect_unlocked();
        }
    }
}

// A program the host starts while a list is read inherits neither the list
// file nor the catstore directory: looked at from the log line of an entry
// whose path does not fit, written while both are open.
TEST_F(ImageLists, ListFileAndCatstoreAreClosedOnExec)
{
    sb.write(in_catstore("pol_1234567890_FULL.f-list"), "/x/" + std::string(1000, 'a') + "\n");
    struct Seen {
        std::string root;
        std::vector<kt::OpenDescriptor> open;
    } seen{sb.dir(), {}};
    db_log_set_callback(
        [](int, const char *, const char *message, void *arg) {
            auto *s = static_cast<Seen *>(arg);
            if (std::strncmp(message, "Zp_snprintf() failed", 20) == 0)
                s->open = kt::descriptors_under(s->root);
        },
        &seen);
    backup_list *list = nullptr;
    int status = 0;
    EXPECT_EQ(db_getImgBackupList(kClient, kImage, &list, &status), nullptr);
    db_log_set_callback(nullptr, nullptr);
    EXPECT_EQ(status, CATBK_ERR_SYSCALL);
    bool list_file = false, catstore = false;
    for (const kt::OpenDescriptor &d : seen.open) {
        EXPECT_TRUE(d.close_on_exec) << d.target;
        list_file = list_file || d.target.find("-list") != std::string::npos;
        const std::string tail = "/catstore";
        catstore =
            catstore || (d.target.size() >= tail.size() &&
                         d.target.compare(d.target.size() - tail.size(), tail.size(), tail) == 0);
    }
    EXPECT_TRUE(list_file && catstore) << seen.open.size() << " descriptors seen";
    expect_unlocked();
}

} // namespace
