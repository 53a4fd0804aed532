// The image directory structure file and the paths of image files.
#include "kt.h"
#include "zovodeviv_int.h"

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace
{

// Relative to the sandbox root, so calls outside the sandbox's own methods, such as
// kt::remove_tree, need it passed through sb.path() first.
const char structure_file[] = "quillmere/db/IDIRSTRUCT";

// The tests share state that outlives each of them: the structure number in g_IDIRSTRUCT and the
// one text that cat_image_path rewrites on each call. Because the constructor stores the number
// again, a test may set any structure and leave it set.
class ImagePaths : public kt::SandboxTest
{
protected:
    // Structure 2, as at load, whatever ran before in this process.
    ImagePaths() { use_structure(2); }

    // An image path as the library spells it: `rel` under the images directory.
    static std::string images(const std::string &rel)
    {
        // Results are compared as text, so the expected path must begin with the library's root
        // exactly as lib() spells it; another path to the same directory would not match.
        return kt::Sandbox::lib("quillmere/db/images/" + rel);
    }
    // Sets the number directly and leaves the structure file out of it, so the path tests need no
    // file. Reading the file is tested separately, through get_IDIRSTRUCT_val().
    static void use_structure(int n) { g_IDIRSTRUCT.store(n); }

    // Every entry of the sandbox, to show that a call created nothing.
    std::set<std::string> tree() const
    {
        // The set sorts the entries, so two snapshots compare equal whatever order the directories
        // are read in. It holds paths only: a file whose content changed would not show.
        std::set<std::string> entries;
        for (const auto &e : std::filesystem::recursive_directory_iterator(sb.dir()))
            entries.insert(e.path().string());
        return entries;
    }

    // A failed call gives either a null pointer or the text "NULL", and these are different
    // outcomes. `null` keeps them apart; for a null pointer `text` is empty.
    struct Result {
        bool null;
        std::string text;
        int refused;
    };
    // Copies the text out at once, because the next call writes over it. A Result therefore stays
    // valid across later calls, which the returned pointer does not.
    static Result path_of(const char *client, const char *image)
    {
        // Neither 0 nor 1, so a call that never sets the flag fails the checks for either value.
        int refused = -1;
        const char *p = kv_cat_image_path(client, image, &refused);
        // A std::string must not be built from a null pointer, hence the test before the copy.
        return {p == nullptr, p == nullptr ? "" : p, refused};
    }
    // One error line under "cat_image_path", and nothing else.
    std::vector<kt::LogLine> one_error(const std::string &message) const
    {
        return {{CB_LOG_ERROR, "cat_image_path", message}};
    }
};

// Structure 1 joins client and image name. Structure 2 puts a directory between them, made of the
// first four characters of the field before the schedule type and "000000": 1234567890 gives
// 1234000000, 12 gives 12000000, and the empty field in abcdefghijklm__UBAK gives 000000.
TEST_F(ImagePaths, BothStructures)
{
    EXPECT_EQ(g_IDIRSTRUCT.load(), 2);
    struct Case {
        int structure;
        const char *client;
        const char *image;
        const char *path; // under the images directory
    } cases[] = {
        {1, "c1", "x", "c1/x"},
        {1, "c1", "pol_1234567890_FULL.f", "c1/pol_1234567890_FULL.f"},
        {1, "c2", "not_an_image", "c2/not_an_image"},
        {2, "c1", "pol_1234567890_FULL.f", "c1/1234000000/pol_1234567890_FULL.f"},
        {2, "c1", "pol_1234567890_FULL.f.Z", "c1/1234000000/pol_1234567890_FULL.f.Z"},
        {2, "c2", "my_pol_1299999999_CINC_x.f.Zs", "c2/1299000000/my_pol_1299999999_CINC_x.f.Zs"},
        {2, "c1", "pol_1234_INCR_x.f", "c1/1234000000/pol_1234_INCR_x.f"},
        // A shorter timestamp field stays whole.
        {2, "c1", "pol_12_FULL_abcdefgh", "c1/12000000/pol_12_FULL_abcdefgh"},
        {2, "c1", "pol_1_UARC_abcdefghijk", "c1/1000000/pol_1_UARC_abcdefghijk"},
        {2, "c1", "abcdefghijklm__UBAK", "c1/000000/abcdefghijklm__UBAK"},
        // The field is not tested for digits.
        {2, "c1", "pol_12ab34_UARC_extra.f", "c1/12ab000000/pol_12ab34_UARC_extra.f"},
        {2, "a client", "_1234567890_FULL.f", "a client/1234000000/_1234567890_FULL.f"},
        {1, "a client", "x", "a client/x"},
        // Dots inside a name are no way out of the directory.
        {2, "..c", "..pol_1234567890_FULL", "..c/1234000000/..pol_1234567890_FULL"},
        {1, "...", "x..", ".../x.."},
    };
    // Taken before the first call, so that a directory made by any of the cases would show in the
    // comparison at the end.
    auto before = tree();
    for (const auto &c : cases) {
        use_structure(c.structure);
        Result r = path_of(c.client, c.image);
        EXPECT_EQ(r.text, images(c.path)) << c.structure << ' ' << c.client << ' ' << c.image;
        EXPECT_EQ(r.refused, 0);
    }
    // The log is not cleared between the cases, so this one check covers all of them.
    EXPECT_TRUE(log.empty()) << log.dump();
    EXPECT_EQ(tree(), before);
}

// The directory name that the path builder makes up must be one that is_timestamp_dir accepts; if
// the two rules drift apart, this test fails.
TEST_F(ImagePaths, TimestampDirectoryIsOneTheClassifierKnows)
{
    const char *p = cat_image_path("c1", "pol_1234567890_FULL.f");
    ASSERT_NE(p, nullptr);
    // The first parent_path() drops the image name and leaves the timestamp directory; the second,
    // below, drops that too and leaves the client directory.
    std::filesystem::path dir = std::filesystem::path(p).parent_path();
    EXPECT_EQ(is_timestamp_dir(dir.filename().c_str()), 1) << p;
    EXPECT_EQ(dir.parent_path().string(), images("c1"));
}

// Names of 16 characters or fewer fail even where field and type look right: p_123456789_FULL has
// 16, while pol_1234_INCR_x.f with 17 is accepted in BothStructures. Longer names fail here for a
// lower-case type, two fields after the type, a missing timestamp field or an unknown type.
TEST_F(ImagePaths, InvalidNamesInStructureTwo)
{
    // `logged` is false for the long names without any `_`: they give "NULL" too, but with no
    // error line.
    struct Case {
        const char *image;
        bool logged;
    } cases[] = {
        {"p_123456789_FULL", true}, // 16 characters
        {"abc", true},
        {"_12345678_FULL.f", true},
        {"abcdefghijklmnopqrst", false}, // no `_` at all
        {"abcdefghijklmnopqrst.f.Zl", false},
        {"pol_1234567890_full", true},
        {"pol_1234567890_INCR_x_y", true},
        {"abcdefghijklmnop_FULL", true},
        {"abcdefghijklmnop_xyz", true},
    };
    for (const auto &c : cases) {
        // Each case is compared with the whole log, so lines of the case before must be gone.
        log.clear();
        Result r = path_of("c1", c.image);
        EXPECT_EQ(r.text, "NULL") << c.image;
        // An invalid name is not a refused one. Both give "NULL", and only the flag tells a caller
        // which of the two happened.
        EXPECT_EQ(r.refused, 0) << c.image;
        if (c.logged)
            EXPECT_EQ(log.lines(), one_error(std::string("invalid image_file_name: ") + c.image));
        else
            EXPECT_TRUE(log.empty()) << c.image << '\n' << log.dump();
    }
    // Structure 1 does not parse the name.
    use_structure(1);
    EXPECT_EQ(path_of("c1", "abc").text, images("c1/abc"));
}

// The structure is checked before the names: ../x would set `refused` under structure 1 or 2, but
// here it stays 0 and the error line is about the structure.
TEST_F(ImagePaths, UnsupportedStructure)
{
    for (int n : {3, 0, -1, 1000}) {
        log.clear();
        use_structure(n);
        for (const char *image : {"pol_1234567890_FULL.f", "x", "../x"}) {
            Result r = path_of("c1", image);
            EXPECT_EQ(r.text, "NULL") << n << ' ' << image;
            EXPECT_EQ(r.refused, 0);
        }
        // One line for each call, and the inner loop makes three. The size check after it shows
        // that nothing else was logged.
        EXPECT_EQ(log.count(CB_LOG_ERROR, "cat_image_path",
                            "unsupported image directory structure: " + std::to_string(n)),
                  3u)
            << log.dump();
        EXPECT_EQ(log.lines().size(), 3u);
    }
}

TEST_F(ImagePaths, NullOrEmptyNamesLeaveTheResultAlone)
{
    const char *first = cat_image_path("c1", "pol_1234567890_FULL.f");
    ASSERT_NE(first, nullptr);
    // A copy is needed because `first` points at the text that a later call may overwrite;
    // comparing the pointer with itself would prove nothing.
    std::string kept = first;
    struct Case {
        const char *client;
        const char *image;
    } cases[] = {
        {nullptr, "x"}, {"c1", nullptr}, {nullptr, nullptr}, {"", "x"}, {"c1", ""}, {"", ""},
    };
    // Structure 3 is unsupported, yet these calls return a null pointer and log nothing, so null
    // and empty names are sorted out before the structure is looked at.
    for (int structure : {1, 2, 3}) {
        use_structure(structure);
        for (const auto &c : cases) {
            Result r = path_of(c.client, c.image);
            EXPECT_TRUE(r.null);
            EXPECT_EQ(r.refused, 0);
            EXPECT_EQ(cat_image_path(c.client, c.image), nullptr);
        }
    }
    // Compares text, not addresses: the path from the first call must still be there after all the
    // null results.
    EXPECT_EQ(first, kept);
    EXPECT_TRUE(log.empty()) << log.dump();
}

TEST_F(ImagePaths, EachCallOverwritesTheLast)
{
    char *first = cat_image_path("c1", "pol_1234567890_FULL.f");
    ASSERT_NE(first, nullptr);
    // Callers cut the text at its last separator to get the directory.
    char *slash = std::strrchr(first, '/');
    ASSERT_NE(slash, nullptr) << first;
    *slash = '\0';
    // The cut is made in the library's own text, and what remains is the client directory with its
    // timestamp directory.
    EXPECT_EQ(std::string(first), images("c1/1234000000"));
    char *second = cat_image_path("c2", "pol_1300000000_INCR");
    // Both sides are char pointers, so this compares addresses: the two calls return the same
    // storage.
    EXPECT_EQ(second, first);
    EXPECT_EQ(std::string(second), images("c2/1300000000/pol_1300000000_INCR"));
    // A failure overwrites it too.
    EXPECT_EQ(std::string(cat_image_path("c2", "abc")), "NULL");
    // Read through the pointer of the first call, which now shows the result of the latest one.
    EXPECT_EQ(std::string(first), "NULL");
}

// Separators, backslashes and the names "." and ".." are refused before the image name is parsed:
// x/ is far too short for structure 2, yet its line says "refused" and not "invalid".
TEST_F(ImagePaths, NamesThatLeaveTheirDirectoryAreRefused)
{
    // With these directories in place, names such as c1/1234000000 and ../c2 lead to something
    // that exists, so the refusal comes from the name and not from a missing target.
    sb.mkdir("quillmere/db/images/c1/1234000000");
    sb.mkdir("quillmere/db/images/c2");
    auto before = tree();
    struct Case {
        const char *client;
        const char *image;
        const char *message;
    } cases[] = {
        {"..", "pol_1234567890_FULL.f", "refused client name .."},
        {".", "pol_1234567890_FULL.f", "refused client name ."},
        {"c1/1234000000", "pol_1234567890_FULL.f", "refused client name c1/1234000000"},
        {"../c2", "pol_1234567890_FULL.f", "refused client name ../c2"},
        {"/etc", "pol_1234567890_FULL.f", "refused client name /etc"},
        {"c1\\x", "pol_1234567890_FULL.f", "refused client name c1\\x"},
        {"c1/", "x", "refused client name c1/"},
        {"c1", "..", "refused image_file_name .."},
        {"c1", ".", "refused image_file_name ."},
        {"c1", "../c2/pol_1234567890_FULL.f",
         "refused image_file_name ../c2/pol_1234567890_FULL.f"},
        {"c1", "sub/pol_1234567890_FULL.f", "refused image_file_name sub/pol_1234567890_FULL.f"},
        {"c1", "pol_1234567890_FULL.f\\x", "refused image_file_name pol_1234567890_FULL.f\\x"},
        {"c1", "/etc/passwd", "refused image_file_name /etc/passwd"},
        {"c1", "x/", "refused image_file_name x/"},
        // The client name is judged first.
        {"..", "..", "refused client name .."},
    };
    for (int structure : {1, 2}) {
        use_structure(structure);
        for (const auto &c : cases) {
            log.clear();
            Result r = path_of(c.client, c.image);
            EXPECT_EQ(r.text, "NULL") << c.client << ' ' << c.image;
            // A refusal sets the flag to 1, where an invalid name or an unsupported structure
            // leaves it 0.
            EXPECT_EQ(r.refused, 1) << c.client << ' ' << c.image;
            EXPECT_EQ(log.lines(), one_error(c.message)) << log.dump();
        }
        // A refused client does not disturb the directory kept for the last one.
        EXPECT_EQ(
            path_of("c1", "x_1234567890_FULL").text,
            images(structure == 1 ? "c1/x_1234567890_FULL" : "c1/1234000000/x_1234567890_FULL"));
    }
    EXPECT_EQ(tree(), before);
}

TEST_F(ImagePaths, LongClientNames)
{
    // Structure 1 does not parse the image name, so a plain "x" will do and the client name alone
    // decides the result.
    use_structure(1);
    std::string long_client(300, 'c');
    std::string prefix = long_client.substr(0, 256);
    // Built from the whole name every time, and never mistaken for a client
    // whose name is the part that fits in the kept name.
    for (const std::string &client :
         {long_client, long_client, prefix, long_client, prefix, prefix}) {
        // The order of the names matters. The prefix right after the long name would get the wrong
        // directory if a cut name counted as a match, and the long name right after the prefix
        // tests the opposite mistake.
        Result r = path_of(client.c_str(), "x");
        EXPECT_EQ(r.text, images(client + "/x")) << client.size();
        EXPECT_EQ(r.refused, 0);
    }
    EXPECT_TRUE(log.empty()) << log.dump();
    // Asks for the directory itself, again with the long name first and its prefix second. Each
    // result is compared before the next call is made.
    const char *dir = client_dir(long_client.c_str());
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(std::string(dir), images(long_client));
    dir = client_dir(prefix.c_str());
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(std::string(dir), images(prefix));
}

TEST_F(ImagePaths, PathsThatDoNotFitAreRefused)
{
    // The limits below are worked out from the length of the images directory, so the test holds
    // wherever the sandbox lies.
    const size_t images_len = std::strlen(kv_path::images_dir);
    // A client whose directory is exactly 1024 characters, and one more.
    std::string widest(KV_IMAGE_NAME_MAX - images_len - 1, 'c');
    ASSERT_EQ(std::string(client_dir(widest.c_str())).size(), KV_IMAGE_NAME_MAX);
    std::string wider = widest + "c";
    EXPECT_EQ(client_dir(wider.c_str()), nullptr);
    // Asked twice, since a directory wrongly kept by the first failure would come back as a match
    // on the second call.
    EXPECT_EQ(client_dir(wider.c_str()), nullptr) << "a cut path was kept";

    // Structure 1: the client directory, "/" and the name fill 1024 exactly.
    use_structure(1);
    std::string client = "c1";
    // What is left of the 1024 characters after the images directory, a "/", the client "c1" and
    // another "/". One more character, as in the first case of the table below, no longer fits.
    std::string exact(KV_IMAGE_NAME_MAX - images_len - 1 - client.size() - 1, 'x');
    Result r = path_of(client.c_str(), exact.c_str());
    EXPECT_EQ(r.text, images(client + "/" + exact));
    EXPECT_EQ(r.text.size(), KV_IMAGE_NAME_MAX);
    EXPECT_EQ(r.refused, 0);

    // Structure 2 adds the timestamp directory.
    use_structure(2);
    std::string tail = "_1234567890_FULL.f";
    // The 11 is the length of "/1234000000", which structure 2 adds. The name is shorter by just
    // that much, so this path also fills the limit exactly.
    std::string name2(exact.size() - 11 - tail.size(), 'p');
    name2 += tail;
    r = path_of(client.c_str(), name2.c_str());
    EXPECT_EQ(r.text, images(client + "/1234000000/" + name2));
    EXPECT_EQ(r.refused, 0);
    EXPECT_TRUE(log.empty()) << log.dump();

    // The two names of more than 1024 characters would otherwise differ: one ends in a valid tail,
    // the other has no `_` and would fail silently as invalid. Both must be reported as too long.
    struct Case {
        int structure;
        std::string client;
        std::string image;
    } cases[] = {
        {1, client, exact + "x"},
        {2, client, "p" + name2},
        {1, wider, "x"},
        {2, wider, "pol_1234567890_FULL.f"},
        {2, wider, "abc"}, // the name is judged before the client directory is built
        {1, "c1", std::string(5000, 'x')},
        // More than 1024 characters: not parsed at all.
        {2, "c1", std::string(KV_IMAGE_NAME_MAX, 'p') + tail},
        {2, "c1", std::string(KV_IMAGE_NAME_MAX + 1, 'p')},
    };
    for (const auto &c : cases) {
        log.clear();
        use_structure(c.structure);
        r = path_of(c.client.c_str(), c.image.c_str());
        EXPECT_EQ(r.text, "NULL") << c.structure << ' ' << c.client.size() << ' ' << c.image.size();
        // The one case that fails as an invalid name, although its client is too long as well. It
        // leaves the loop early because the flag and the log line differ from the rest.
        if (c.image == "abc") {
            EXPECT_EQ(r.refused, 0);
            EXPECT_EQ(log.lines(), one_error("invalid image_file_name: abc"));
            continue;
        }
        EXPECT_EQ(r.refused, 1) << c.client.size() << ' ' << c.image.size();
        // The line carries both names in full, even the image name of 5000 characters.
        EXPECT_EQ(log.lines(), one_error("image path too long: client " + c.client +
                                         " image_file_name " + c.image));
    }
    // The client whose directory did not fit left nothing behind.
    use_structure(1);
    EXPECT_EQ(path_of("c1", "x").text, images("c1/x"));
}

// The first call counts the allocations that structure 2 makes; the loop then repeats the call and
// lets each of them fail in turn. A failure must give the text "NULL" and keep no memory.
TEST_F(ImagePaths, DuplicateThatCannotBeMade)
{
    if (!kt::AllocScope::supported())
        GTEST_SKIP() << "allocation interposition is off under AddressSanitizer";
    // Only the library's own calls run inside the scopes.
    const char image[] = "pol_1234567890_FULL.f";
    int refused = -1;
    long total;
    {
        kt::AllocScope s;
        const char *p = kv_cat_image_path("c1", image, &refused);
        // Stopped before the checks, because the strings they build allocate too and would be
        // counted.
        s.stop();
        total = s.count();
        EXPECT_EQ(s.live(), 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p), images("c1/1234000000/pol_1234567890_FULL.f"));
    }
    // With a count of 0 the loop below would not run and the test would pass without having tested
    // a failure.
    ASSERT_GE(total, 1);
    for (long n = 1; n <= total; n++) {
        kt::AllocScope s(n);
        const char *p = kv_cat_image_path("c2", image, &refused);
        s.stop();
        // Shows that the failure really took place, so that "NULL" is the answer to it.
        EXPECT_TRUE(s.injected());
        EXPECT_EQ(s.live(), 0) << "allocation " << n;
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, "NULL") << "allocation " << n;
        // Running out of memory is not a refusal, so the flag is 0 just as for an invalid name.
        EXPECT_EQ(refused, 0);
    }
    EXPECT_TRUE(log.empty()) << log.dump();
    // Structure 1 makes no copy.
    use_structure(1);
    kt::AllocScope s;
    const char *p = kv_cat_image_path("c1", "x", &refused);
    s.stop();
    EXPECT_EQ(s.count(), 0);
    EXPECT_EQ(std::string(p), images("c1/x"));
}

TEST_F(ImagePaths, StructureFileContents)
{
    // A fresh process without the file keeps the value it loaded with.
    EXPECT_EQ(get_IDIRSTRUCT_val(), 2);
    // Each case starts from a value no file holds, to tell "unchanged" apart.
    constexpr int before = 42;
    // Only the leading number counts: "1abc" gives 1 and "2\n1\n" gives 2. Numbers without a path
    // structure, such as 0 and -4, are stored all the same. Text without a leading number, or a
    // number too large for an int, leaves the old value.
    struct Case {
        const char *content; // null: no file
        int value;
    } cases[] = {
        {"1\n", 1},        {"1", 1},
        {"2\n", 2},        {" 1\n", 1},
        {"1abc\n", 1},     {"3\n", 3},
        {"0\n", 0},        {"-4\n", -4},
        {"2\n1\n", 2},     {"abc\n", before},
        {"", before},      {"\n", before},
        {"x1\n", before},  {"99999999999\n", before},
        {nullptr, before},
    };
    for (const auto &c : cases) {
        // Removes what the case before wrote; the case without a file depends on it.
        kt::remove_tree(sb.path(structure_file));
        if (c.content != nullptr)
            sb.write(structure_file, c.content);
        g_IDIRSTRUCT.store(before);
        EXPECT_EQ(get_IDIRSTRUCT_val(), c.value) << (c.content ? c.content : "(no file)");
        // The function returns the number and also stores it, and the two must agree.
        EXPECT_EQ(g_IDIRSTRUCT.load(), c.value);

        int id = before;
        get_image_dir_id(&id);
        EXPECT_EQ(id, c.value);
    }
    // A directory in its place does not open.
    kt::remove_tree(sb.path(structure_file));
    sb.mkdir(structure_file);
    // A value other than the 2 of the fixture, so a fallback to the default would be noticed.
    g_IDIRSTRUCT.store(1);
    EXPECT_EQ(get_IDIRSTRUCT_val(), 1);
    EXPECT_TRUE(log.empty()) << log.dump();
}

// Building a path uses the number in memory and does not look at the file. A changed file takes
// effect only after get_IDIRSTRUCT_val() has been called.
TEST_F(ImagePaths, StructureReachesPathsOnlyWhenRead)
{
    sb.write(structure_file, "1\n");
    EXPECT_EQ(path_of("c1", "pol_1234567890_FULL.f").text,
              images("c1/1234000000/pol_1234567890_FULL.f"));
    EXPECT_EQ(get_IDIRSTRUCT_val(), 1);
    EXPECT_EQ(path_of("c1", "pol_1234567890_FULL.f").text, images("c1/pol_1234567890_FULL.f"));

    sb.write(structure_file, "3\n");
    // Reading accepts 3 without complaint; the error line appears only when a path is asked for.
    EXPECT_EQ(get_IDIRSTRUCT_val(), 3);
    EXPECT_EQ(path_of("c1", "pol_1234567890_FULL.f").text, "NULL");
    EXPECT_EQ(log.lines(), one_error("unsupported image directory structure: 3"));

    // Letters leave the last value in force.
    sb.write(structure_file, "two\n");
    EXPECT_EQ(get_IDIRSTRUCT_val(), 3);
}

TEST_F(ImagePaths, StructureFileNotWritable)
{
    KT_NEEDS_OTHER_USER();
    sb.write(structure_file, "1\n");
    // The other user may read the file but not write to it, so opening it for update fails.
    sb.chmod(structure_file, 0644);
    kt::ChildResult r = kt::run_unprivileged([](kt::ChildChannel &) {
        // Readable, but it must open for update.
        return get_IDIRSTRUCT_val();
    });
    // The child hands its result back as its exit code: 2 is the number set by the fixture, so the
    // 1 in the file was not taken.
    EXPECT_EQ(r.exit_code, 2);

    sb.chmod(structure_file, 0666);
    r = kt::run_unprivileged([](kt::ChildChannel &) { return get_IDIRSTRUCT_val(); });
    EXPECT_EQ(r.exit_code, 1);
    // Opening for update must not change the file.
    EXPECT_EQ(sb.read(structure_file), "1\n");
}

} // namespace
