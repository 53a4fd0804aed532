// The catalog's rules on their own, over fixed names: what the library and
// kravncat both ask.
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using catalog::PathRule;

// Expected paths below are built from the catalog's own constant, so they follow whatever root it
// is compiled with; FixedPathsShareOneRoot ties that constant to the root. It is a std::string so
// that cases can append to it with +.
const std::string kImages = catalog::paths::images_dir;

TEST(Catalog, FixedPathsShareOneRoot)
{
    const std::string root = catalog::paths::root;
    EXPECT_EQ(std::string(catalog::paths::catalog_dir), root + "/quillmere/db");
    EXPECT_EQ(kImages, root + "/quillmere/db/images");
    EXPECT_EQ(std::string(catalog::paths::idirstruct_file), root + "/quillmere/db/IDIRSTRUCT");
    EXPECT_EQ(std::string(catalog::paths::vm_conf_file), root + "/volmgr/vm.conf");
}

// A name is refused when the whole of it is "." or "..", or when it holds either separator
// anywhere. Dots are otherwise ordinary, as in "..." or "..a", and the empty name passes this
// rule, so a caller that cannot take an empty name needs its own check.
TEST(Catalog, RefusedNames)
{
    struct Case {
        const char *name;
        bool refused;
    };
    const Case cases[] = {
        {".", true},   {"..", true},   {"a/b", true},  {"a\\b", true}, {"/", true},
        {"\\", true},  {"...", false}, {".a", false},  {"a.", false},  {"", false},
        {"c1", false}, {"a b", false}, {"..a", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(catalog::is_refused_name(c.name), c.refused) << c.name;
}

// The structures image paths are built in, and the one that keeps images
// in timestamp directories; every other value, the extremes included, is
// unsupported before any name is looked at.
TEST(Catalog, SupportedStructures)
{
    struct Case {
        int structure;
        bool supported;
        // Defaults to false, so only the row for structure 2 has to spell it out.
        bool timestamp_dirs = false;
    };
    // The last two values have the low 16 bits of 1 and 2, so a check that narrowed the number to
    // 16 bits would accept them.
    const Case cases[] = {
        {1, true},   {2, true, true},  {0, false},       {3, false},         {-1, false},
        {-2, false}, {INT_MIN, false}, {INT_MAX, false}, {1 + 65536, false}, {2 - 65536, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.structure);
        EXPECT_EQ(catalog::structure_supported(c.structure), c.supported);
        EXPECT_EQ(catalog::uses_timestamp_dirs(c.structure), c.timestamp_dirs);
        // The client ".." is refused in a supported structure, so the answer shows which check ran
        // first: an unsupported structure must win over the bad name.
        EXPECT_EQ(catalog::check_image_names("..", "pol_1234567890_FULL.f", c.structure),
                  c.supported ? PathRule::refused_client : PathRule::unsupported_structure);
    }
}

// Structure 1 puts the image straight under its client and does not parse the name, so even "x" is
// accepted. Structure 2 adds a directory made of up to four leading timestamp digits followed by
// six zeros: 1234567890 gives 1234000000, and 12 gives 12000000. It therefore needs a well-formed
// image name, and the failing rows pin which rule is reported for each kind of bad name.
TEST(Catalog, ImageDirectories)
{
    struct Case {
        const char *client;
        const char *image;
        int structure;
        PathRule rule;
        std::string dir; // under the images directory
    };
    // One character over the limit. It must outlive the table, which keeps only its c_str()
    // pointer.
    const std::string long_name(catalog::image_name_max + 1, 'x');
    const std::vector<Case> cases = {
        {"c1", "x", 1, PathRule::ok, "/c1"},
        {"c1", "pol_1234567890_FULL.f", 1, PathRule::ok, "/c1"},
        {"c1", "pol_1234567890_FULL.f", 2, PathRule::ok, "/c1/1234000000"},
        {"c1", "pol_1234567890_FULL.f.Zs", 2, PathRule::ok, "/c1/1234000000"},
        {"c1", "my_pol_1234567890_CINC_x.f.Z", 2, PathRule::ok, "/c1/1234000000"},
        {"c1", "pol_12_FULL_abcdefgh", 2, PathRule::ok, "/c1/12000000"},
        {"c1", "x", 2, PathRule::invalid_name, ""},
        {"c1", "p_123456789_FULL", 2, PathRule::invalid_name, ""}, // 16 characters
        {"c1", "abcdefghijklmnopqrst", 2, PathRule::no_underscore, ""},
        {"c1", "pol_1234567890_INCR_x_y", 2, PathRule::invalid_name, ""},
        {"c1", "pol_1234567890_FULL.f", 3, PathRule::unsupported_structure, ""},
        {"c1", "pol_1234567890_FULL.f", 0, PathRule::unsupported_structure, ""},
        {"a\\b", "pol_1234567890_FULL.f", 2, PathRule::refused_client, ""},
        {"..", "pol_1234567890_FULL.f", 1, PathRule::refused_client, ""},
        {"c1", "a/pol_1234567890_FULL.f", 2, PathRule::refused_image, ""},
        {"c1", "..", 1, PathRule::refused_image, ""},
        {"c1", long_name.c_str(), 1, PathRule::too_long, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.client) + " " + c.image + " " + std::to_string(c.structure));
        char out[catalog::path_size];
        // Stops the test on a mismatch, because the buffer is read below on the strength of this
        // answer.
        ASSERT_EQ(catalog::image_dir_path(c.client, c.image, c.structure, out, sizeof out), c.rule);
        if (c.rule == PathRule::ok) {
            EXPECT_EQ(std::string(out), kImages + c.dir);
            ASSERT_EQ(catalog::image_path(c.client, c.image, c.structure, out, sizeof out),
                      PathRule::ok);
            // The image name is appended as given, so a compression suffix such as ".Zs" stays in
            // the path.
            EXPECT_EQ(std::string(out), kImages + c.dir + "/" + c.image);
        }
    }
}

TEST(Catalog, PathsThatDoNotFitAreRefusedWhole)
{
    const char image[] = "pol_1234567890_FULL.f";
    const std::string dir = kImages + "/c1/1234000000";
    // The path's length without its terminator: directory, one separator, image name. The buffer
    // below has one byte more, which makes it an exact fit.
    const std::size_t whole = dir.size() + 1 + std::strlen(image);
    std::vector<char> out(whole + 1);
    EXPECT_EQ(catalog::image_path("c1", image, 2, out.data(), out.size()), PathRule::ok);
    // One byte short leaves no room for the terminator, and the answer must be too_long, not a cut
    // path that could name another file.
    EXPECT_EQ(catalog::image_path("c1", image, 2, out.data(), out.size() - 1), PathRule::too_long);
    EXPECT_EQ(catalog::image_dir_path("c1", image, 2, out.data(), dir.size()), PathRule::too_long);
    // "/c1" adds three characters, so three extra bytes lack the terminator's place and four are
    // just enough.
    EXPECT_FALSE(catalog::client_dir_path("c1", out.data(), kImages.size() + 3));
    EXPECT_TRUE(catalog::client_dir_path("c1", out.data(), kImages.size() + 4));
    EXPECT_EQ(std::string(out.data()), kImages + "/c1");
}

// A header name ends in ".f" once at most one compression suffix is taken off; the list file is
// that stripped name plus "-list", in catstore. So "x.f.Z.Z" becomes "x.f.Z", which is no header,
// while ".f" alone still counts as one.
TEST(Catalog, ListPaths)
{
    struct Case {
        const char *image;
        catalog::ListPath kind;
        const char *list;
    };
    const Case cases[] = {
        {"pol_1234567890_FULL.f", catalog::ListPath::built,
         "/d/catstore/pol_1234567890_FULL.f-list"},
        {"pol_1234567890_FULL.f.Z", catalog::ListPath::built,
         "/d/catstore/pol_1234567890_FULL.f-list"},
        {"pol_1234567890_FULL.f.Zl", catalog::ListPath::built,
         "/d/catstore/pol_1234567890_FULL.f-list"},
        {"pol_1234567890_FULL.f.Zs", catalog::ListPath::built,
         "/d/catstore/pol_1234567890_FULL.f-list"},
        {"x.f.Z.Z", catalog::ListPath::not_header, ""}, // one suffix goes, not two
        {"pol_1234567890_FULL", catalog::ListPath::not_header, ""},
        {"pol_1234567890_FULL.Zs", catalog::ListPath::not_header, ""},
        {"pol_1234567890_FULL.f.gz", catalog::ListPath::not_header, ""},
        {".f", catalog::ListPath::built, "/d/catstore/.f-list"},
    };
    for (const Case &c : cases) {
        char out[catalog::path_size];
        // is_header_name and list_path must agree on what a header is, so one table drives both.
        EXPECT_EQ(catalog::is_header_name(c.image), c.kind != catalog::ListPath::not_header)
            << c.image;
        ASSERT_EQ(catalog::list_path("/d", c.image, out, sizeof out), c.kind) << c.image;
        if (c.kind == catalog::ListPath::built) {
            EXPECT_STREQ(out, c.list) << c.image;
        }
    }
    // The full path takes 38 characters and a terminator, so 16 bytes cannot hold it although the
    // name itself is a valid header.
    char small[16];
    EXPECT_EQ(catalog::list_path("/d", "pol_1234567890_FULL.f", small, sizeof small),
              catalog::ListPath::too_long);
}

// The entry is whatever follows the last '/' or '\\', with trailing newlines removed. Null and
// empty differ: a line without a separator gives null, while "part5/" gives an empty name. An
// entry of ".." also gives null, since it would lead out of catstore, but "..." is an ordinary
// name.
TEST(Catalog, ListEntryNames)
{
    struct Case {
        const char *line;
        const char *entry; // null: the line names no file
    };
    const Case cases[] = {
        {"/any/dir/part1\n", "part1"},
        {"C:\\any\\dir\\part2\n", "part2"},
        {"/part3", "part3"},
        {"a\\b/c\n\n", "c"},
        {"part5/\n", ""}, // the catstore directory itself
        {"part4\n", nullptr},
        {"\n", nullptr},
        {"", nullptr},
        {"/old/..\n", nullptr},
        {"/old/...\n", "..."},
    };
    for (const Case &c : cases) {
        // A fresh writable copy for each case, because list_entry_name takes a non-const buffer.
        // It stays alive until the result, which may point into it, has been compared.
        std::string line = c.line;
        const char *entry = catalog::list_entry_name(line.data());
        if (c.entry == nullptr) {
            EXPECT_EQ(entry, nullptr) << c.line;
        } else {
            EXPECT_STREQ(entry, c.entry) << c.line;
        }
    }
}

// The names each entry of one list is looked for under, as a list is read.
TEST(Catalog, EntriesAreCompressedFromTheFirstCompressedOneOn)
{
    // Copies the candidates into strings so that both their content and their order are compared
    // by value.
    auto names = [](const catalog::EntryLookup &l) {
        std::vector<std::string> out;
        for (const char *s : l.candidates())
            out.emplace_back(s);
        return out;
    };
    // The order matters: the plain name is tried first, then ".Zl", ".Z" and ".Zs", and the first
    // one present decides which file an entry stands for.
    const std::vector<std::string> all = {"", ".Zl", ".Z", ".Zs"};
    const std::vector<std::string> compressed = {".Zl", ".Z", ".Zs"};
    catalog::EntryLookup lookup;
    EXPECT_EQ(names(lookup), all);
    // Finding a plain file changes nothing; the next entry may still be plain or compressed.
    lookup.found("");
    EXPECT_EQ(names(lookup), all);
    // The first compressed hit drops the plain name for the rest of the list. Which suffix was
    // found does not matter: all three stay candidates, and a later hit does not narrow them.
    lookup.found(".Z");
    EXPECT_EQ(names(lookup), compressed);
    lookup.found(".Zs");
    EXPECT_EQ(names(lookup), compressed);
}

// Only the one suffix at the very end counts, so "x.Z.Z" gives 2, not 4. Matching is
// case-sensitive, and the dot is part of it: "Z" gives 0 while ".Z", with nothing before it, gives
// 2.
TEST(Catalog, CompressionSuffixes)
{
    struct Case {
        const char *name;
        std::size_t suffix;
    };
    const Case cases[] = {
        {"x.Zl", 3},  {"x.Z", 2}, {"x.Zs", 3}, {".Z", 2},   {"x.gz", 0},
        {"x.Z.Z", 2}, {"Z", 0},   {"", 0},     {"x.zs", 0}, {"x.ZZ", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(catalog::compress_suffix_length(c.name, std::strlen(c.name)), c.suffix) << c.name;
}

// The lock name is the header's path cut at its last dot, with ".lck" added and a "/tmp" directory
// just before the file name removed. The dot is looked for in the whole path, so "/x/y.d/img" is
// cut inside the directory name and becomes "/x/y.lck". A leading "tmp/" without a slash before it
// stays.
TEST(Catalog, HeaderLockNames)
{
    struct Case {
        const char *header;
        const char *lock;
    };
    const Case cases[] = {
        {"/x/y/img_1.f", "/x/y/img_1.lck"}, {"/x/y/tmp/img_1.f", "/x/y/img_1.lck"},
        {"/tmp/img_1.f", "/img_1.lck"},     {"tmp/img_1.f", "tmp/img_1.lck"},
        {"img_1.f", "img_1.lck"},           {"/x/y.d/img", "/x/y.lck"},
    };
    for (const Case &c : cases) {
        char name[catalog::path_size];
        // The name is rewritten in place and can grow, as ".f" becomes ".lck", so it needs a
        // buffer larger than the header and the call is told its full size.
        std::strcpy(name, c.header);
        EXPECT_TRUE(catalog::header_lock_name(name, sizeof name)) << c.header;
        EXPECT_STREQ(name, c.lock) << c.header;
    }
}

// What the lock listing calls a lock file, and what a walk never takes
// for a streams file.
TEST(Catalog, LockFileNames)
{
    struct Case {
        const char *name;
        bool lock;
    };
    const Case cases[] = {
        {".lck", true},   {"img_1.lck", true}, {"STREAMS.lck", true}, {"lck", false},
        {"x.LCK", false}, {"x.lck.f", false},  {"x.lc", false},       {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(catalog::is_lock_file_name(c.name), c.lock) << c.name;
    // Ties the two functions together: a name built by header_lock_name must be recognised by
    // is_lock_file_name, or the lock listing would miss it.
    char header[catalog::path_size] = "/x/y/tmp/img_1.f";
    ASSERT_TRUE(catalog::header_lock_name(header, sizeof header));
    EXPECT_TRUE(catalog::is_lock_file_name(header)) << header;
}

// A lock name names nothing when its last component has only "", "." or ".." before ".lck". For
// example "/x/...f" is cut at its last dot to "/x/.." and becomes "/x/...lck", which is refused,
// while "/x/.hidden.f" becomes "/x/.hidden.lck" and is kept. "/.x/img" is cut to "/" and leaves a
// bare "/.lck".
TEST(Catalog, LockNamesThatNameNothing)
{
    struct Case {
        const char *header;
        bool nothing;
    };
    const Case cases[] = {
        {"", true},
        {".", true},
        {".f", true},
        {"..", true},
        {"/", true},
        {"dir/", true},
        {"dir/.", true},
        {"dir/..", true},
        {"dir/.f", true},
        {"/tmp/.f", true},
        {"/.x/img", true},
        {"img_1.f", false},
        {"/x/.hidden.f", false},
        {"/x/...f", true},
        {"tmp/img_1.f", false},
        {"/x/y.d/img", false},
    };
    for (const Case &c : cases) {
        char name[catalog::path_size];
        std::strcpy(name, c.header);
        // The conversion succeeds even for these headers, so its result alone does not show a
        // usable name; the check that follows looks at the converted name, not the header.
        ASSERT_TRUE(catalog::header_lock_name(name, sizeof name)) << c.header;
        EXPECT_EQ(catalog::lock_name_names_nothing(name), c.nothing) << c.header << " " << name;
    }
}

// An image name needs a timestamp field that starts with digits, then an upper-case type such as
// FULL or UARC. The timestamp is read up to the first non-digit, so "12ab34" gives 12. The
// 16-character "p_123456789_FULL" is refused for all its familiar shape.
TEST(Catalog, Classifiers)
{
    struct Case {
        const char *name;
        bool image;
        int timestamp;
    };
    const Case cases[] = {
        {"pol_1234567890_FULL", true, 1234567890},
        {"_1234567890_FULL.f", true, 1234567890},
        {"pol_1234567890_FULL.f.Zs", true, 1234567890},
        {"pol_12ab34_UARC_extra.f", true, 12},
        {"p_123456789_FULL", false, 0},
        {"pol_1234567890_INCR_x_y", false, 0},
        {"pol_1234567890_full", false, 0},
        {"abcdefghijklmnop_FULL", false, 0},
    };
    for (const Case &c : cases) {
        // Starts at -1 to show that a refused name leaves the caller's timestamp unwritten.
        int ts = -1;
        EXPECT_EQ(catalog::is_image_file_name(c.name, &ts), c.image) << c.name;
        EXPECT_EQ(ts, c.image ? c.timestamp : -1) << c.name;
    }
    EXPECT_TRUE(catalog::is_streams_file_name("STREAMS_2"));
    // It shares the STREAMS prefix but is a lock file, so the prefix alone must not decide.
    EXPECT_FALSE(catalog::is_streams_file_name("STREAMS.lck"));
    EXPECT_TRUE(catalog::is_timestamp_dir_name("1234000000"));
    // A single non-digit, even in last place, rules the name out.
    EXPECT_FALSE(catalog::is_timestamp_dir_name("123400000a"));
}

} // namespace
