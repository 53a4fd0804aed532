// Symbolic link resolution on a real tree of directories and links, and the
// ignore-symlinks switch.
#include "kt.h"
#include "zovodeviv_int.h"

#include <cerrno>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// The tree /a, /a/c, /c, /x, /x/y, /x/y/z (a file) and /abcdef, under the
// sandbox: every absolute path of a case is prefixed with the sandbox's
// real path, R.
class ResolvePath : public kt::SandboxTest
{
protected:
    ResolvePath()
    {
        for (const char *d : {"a/c", "c", "x/y", "abcdef"})
            sb.mkdir(d);
        sb.write("x/y/z");
    }

    std::string R(const std::string &abs) const { return sb.dir() + abs; }

    std::string resolve(const std::string &path) const
    {
        char out[KV_WALK_PATH_SIZE];
        std::fill(out, out + sizeof out, 'X');
        resolve_path(path.c_str(), out);
        return out;
    }

    // A target that climbs from the directory `from` (below R) past the
    // real root and comes down again to R + `abs`: ".." must stop at "/".
    std::string beyond_root(const std::string &from, const std::string &abs) const
    {
        std::string full = R(from);
        std::string up;
        for (char ch : full)
            if (ch == '/')
                up += "../";
        return up + "../" + R(abs).substr(1);
    }

    void link(const std::string &target, const std::string &rel)
    {
        ::unlink(sb.path(rel).c_str());
        sb.symlink(target, rel);
    }
};

TEST_F(ResolvePath, ExamplesOnARealTree)
{
    struct Case {
        std::string target; // of /a/b; absolute targets are given with R
        std::string input;  // below R
        std::string want;   // below R, unless want_literal
        bool want_literal = false;
    };
    const Case cases[] = {
        {"c", "/a/b", "/a/c"},
        {"c/", "/a/b", "/a/c"},
        {"../c", "/a/b", "/c"},
        {"./c", "/a/b", "/a/c"},
        {"./../x/./y", "/a/b", "/x/y"},
        {beyond_root("/a", "/x"), "/a/b", "/x"},
        {R("/x/y///"), "/a/b", "/x/y"},
        {"/", "/a/b", "/", true},
        {"///", "/a/b", "/", true},
        {R("/x/y"), "/a/b/z", "/x/y/z"},
        {R("/x/y"), "/a/b//z", "/x/y/z"},
        {R("/x/y"), "/a/b/../c", "/x/c"},
        {R("/x/y"), "/a/b/", "/x/y/"},
        {"..", "/a/b", "/a/.."},
        {".", "/a/b", "/a/."},
        {"..x", "/a/b", "/a/..x"},
        {".hidden", "/a/b", "/a/.hidden"},
        {"c", "/a/b/missing/q", "/a/c/missing"},
    };
    for (const auto &c : cases) {
        link(c.target, "a/b");
        std::string want = c.want_literal ? c.want : R(c.want);
        EXPECT_EQ(resolve(R(c.input)), want) << c.input << " with /a/b -> " << c.target;
    }
}

TEST_F(ResolvePath, PathsWithoutLinks)
{
    struct Case {
        std::string input;
        std::string want;
    } cases[] = {
        {R("//a//./c/"), R("/a/c/")},
        {R("/a/./c/."), R("/a/c/.")},
        {R("/a/c/.."), R("/a/c/..")},
        {R("/abcdef/../x"), R("/x")}, // nothing of the longer name is left
        {"/.." + R("/a"), R("/a")},
        {"/../.." + R("/x/y/z"), R("/x/y/z")},
        {R("/a/missing/z"), R("/a/missing")},
        {R("/x/y/z/w/q"), R("/x/y/z/w")}, // a file is no directory
        {R("/a/.hidden/"), R("/a/.hidden")},
        {"/", "/"},
        {"//", "/"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolve(c.input), c.want) << c.input;
}

TEST_F(ResolvePath, LinkToLinkRewritesTwice)
{
    link("l2", "a/b");
    link(R("/x/y"), "a/l2");
    EXPECT_EQ(resolve(R("/a/b")), R("/x/y"));
    EXPECT_EQ(resolve(R("/a/b/z")), R("/x/y/z"));
    // A link in the target is met on the next walk as well.
    link(R("/a/b"), "c/via");
    EXPECT_EQ(resolve(R("/c/via/z")), R("/x/y/z"));
}

TEST_F(ResolvePath, LinkInTheRootClimbsNoHigher)
{
    link(beyond_root("", "/x"), "l");
    EXPECT_EQ(resolve(R("/l")), R("/x"));
}

TEST_F(ResolvePath, LoopsStopAfterFortyLinks)
{
    // A link to itself: the walk stops at the link.
    link("b", "a/b");
    EXPECT_EQ(resolve(R("/a/b")), R("/a/b"));
    EXPECT_EQ(resolve(R("/a/b/q")), R("/a/b"));
    // A link that makes the path grow on every turn.
    link("b/q", "a/b");
    EXPECT_EQ(resolve(R("/a/b/q")), R("/a/b"));
    // Two links that point at each other.
    link("d", "a/b");
    link("b", "a/d");
    EXPECT_EQ(resolve(R("/a/b")), R("/a/b"));
}

TEST_F(ResolvePath, FortyLinksAreFollowedAndNoMore)
{
    // A chain l1 -> l2 -> ... -> lN -> c in /a.
    for (int n : {40, 41}) {
        std::string dir = "chain" + std::to_string(n);
        sb.mkdir(dir + "/c");
        for (int i = 1; i <= n; i++)
            sb.symlink(i == n ? "c" : "l" + std::to_string(i + 1), dir + "/l" + std::to_string(i));
        std::string want = n == 40 ? "/" + dir + "/c" : "/" + dir + "/l41";
        EXPECT_EQ(resolve(R("/" + dir + "/l1")), R(want)) << n << " links";
    }
}

TEST_F(ResolvePath, RewriteThatDoesNotFitStopsAtTheLink)
{
    // A target of 1270 characters, then a remainder that pushes the
    // rewrite past 1280: nothing is cut, the walk ends at the link.
    std::string target;
    while (target.size() < 1270)
        target += "/" + std::string(std::min<size_t>(200, 1270 - target.size() - 1), 'n');
    ASSERT_EQ(target.size(), 1270u);
    link(target, "a/long");
    EXPECT_EQ(resolve(R("/a/long/" + std::string(40, 'r'))), R("/a/long"));
    // Within the limit the rewrite happens (the target does not exist).
    EXPECT_EQ(resolve(R("/a/long/r")), target.substr(0, 201));

    // A target longer than a walk path is not read cut either.
    std::string huge;
    while (huge.size() < 1300)
        huge += "/" + std::string(99, 'h');
    link(huge, "a/huge");
    EXPECT_EQ(resolve(R("/a/huge")), R("/a/huge"));
}

TEST_F(ResolvePath, ResultMayBeTheInputsBuffer)
{
    link("c", "a/b");
    char buf[KV_WALK_PATH_SIZE];
    Zp_strlcpy(buf, R("/a/b/").c_str(), sizeof buf);
    resolve_path(buf, buf);
    EXPECT_EQ(std::string(buf), R("/a/c/"));
}

TEST_F(ResolvePath, RelativeInputIsWrittenUnchanged)
{
    link("c", "a/b");
    EXPECT_EQ(resolve("a/b"), "a/b");
    EXPECT_EQ(resolve(""), "");
    EXPECT_TRUE(log.empty()) << log.dump();
}

TEST_F(ResolvePath, LogsNothing)
{
    link("b", "a/b");
    resolve(R("/a/b"));
    resolve(R("/a/missing/z"));
    EXPECT_TRUE(log.empty()) << log.dump();
}

// Every lstat and readlink of a walk that fails ends it with the path
// resolved so far: up to and including the component whose lstat failed
// (the rest dropped), the whole path when the failed lstat was of the
// whole path, up to and including the link whose target could not be read.
// Nothing is logged, no descriptor is left open, nothing is allocated, and
// the walk asks the system for nothing but lstat and readlink.
//
// The tree has two links: /a/b -> l2 and /a/l2 -> /x/y, so /a/b/z takes
// three walks: /a/b/z, /a/l2/z, /x/y/z.
TEST_F(ResolvePath, FailedCallsEndTheWalkWithThePathSoFar)
{
    link("l2", "a/b");
    link(R("/x/y"), "a/l2");
    const std::string first = R("").substr(0, R("").find('/', 1));
    struct Case {
        std::string what;
        kt::SysFault fault;
        std::string input; // below R
        std::string want;  // literal
    } cases[] = {
        {"lstat of the first component", {kt::Sys::lstat, EIO, 1}, "/a/b/z", first},
        {"lstat of a middle directory", {kt::Sys::lstat, EACCES, 1, 1, R("/a")}, "/a/b/z", R("/a")},
        {"lstat of the link in the middle",
         {kt::Sys::lstat, ENOMEM, 1, 1, R("/a/b")},
         "/a/b/z",
         R("/a/b")},
        // R/a, R/a/b in the first walk; R/a again in the second.
        {"lstat of a directory examined again after a rewrite",
         {kt::Sys::lstat, EIO, 3, 1, R("/a")},
         "/a/b/z",
         R("/a")},
        {"lstat of the second link", {kt::Sys::lstat, EIO, 1, 1, R("/a/l2")}, "/a/b/z", R("/a/l2")},
        {"lstat of a middle directory of the last walk",
         {kt::Sys::lstat, ELOOP, 1, 1, R("/x/y")},
         "/a/b/z",
         R("/x/y")},
        {"lstat of the whole path of the last walk",
         {kt::Sys::lstat, EIO, 1, 1, R("/x/y/z")},
         "/a/b/z",
         R("/x/y/z")},
        {"lstat of a link that ends the path",
         {kt::Sys::lstat, EIO, 1, 1, R("/a/b")},
         "/a/b",
         R("/a/b")},
        // R/x/y as a component, then R/x/y/ as the whole path.
        {"lstat of the whole path, with its trailing slash",
         {kt::Sys::lstat, EACCES, 2, 1, R("/x/y")},
         "/a/b/",
         R("/x/y/")},
        {"lstat of the second link at the end",
         {kt::Sys::lstat, ENOENT, 1, 1, R("/a/l2")},
         "/a/b",
         R("/a/l2")},
        {"readlink of the link in the middle",
         {kt::Sys::readlink, EIO, 1, 1, R("/a/b")},
         "/a/b/z",
         R("/a/b")},
        {"readlink of the second link",
         {kt::Sys::readlink, EACCES, 1, 1, R("/a/l2")},
         "/a/b/z",
         R("/a/l2")},
        {"readlink runs out of memory at the end of the path",
         {kt::Sys::readlink, ENOMEM, 1},
         "/a/b",
         R("/a/b")},
        {"readlink finds no link any more", {kt::Sys::readlink, EINVAL, 2}, "/a/b", R("/a/l2")},
    };
    ASSERT_EQ(resolve(R("/a/b/z")), R("/x/y/z"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const int descriptors = kt::open_descriptors();
        std::string got;
        long allocated = 0;
        long live = 0;
        std::vector<std::pair<kt::Sys, long>> other_calls;
        {
            char out[KV_WALK_PATH_SIZE];
            std::fill(out, out + sizeof out, 'X');
            const std::string input = R(c.input);
            kt::SysFaultScope scope(c.fault, true);
            {
                kt::AllocScope allocations;
                resolve_path(input.c_str(), out);
                allocations.stop();
                allocated = allocations.count();
                live = allocations.live();
            }
            scope.stop();
            EXPECT_TRUE(scope.injected());
            for (int fn = 0; fn < KT_SYS_COUNT; fn++) {
                auto sys = static_cast<kt::Sys>(fn);
                if (sys != kt::Sys::lstat && sys != kt::Sys::readlink && scope.calls(sys) != 0)
                    other_calls.emplace_back(sys, scope.calls(sys));
            }
            got = out;
        }
        EXPECT_EQ(got, c.want);
        EXPECT_TRUE(log.empty()) << log.dump();
        EXPECT_EQ(kt::open_descriptors(), descriptors);
        EXPECT_TRUE(other_calls.empty()) << kt::sys_name(other_calls[0].first);
        if (kt::AllocScope::supported()) {
            EXPECT_EQ(allocated, 0);
            EXPECT_EQ(live, 0);
        }
    }
}

const std::string kTouch = "IGNORE_SYMLINK_IN_ZOVODEVIV";

using TouchFile = kt::SandboxTest;

// The answer is taken once per process, so each case asks it in a process
// of its own: twice, with the touch file's presence turned round between
// the two questions.
TEST_F(TouchFile, AskedOnceAndForAll)
{
    const std::string touch = "quillmere/bin/" + kTouch;
    const std::string found =
        "Found touchfile. Ignoring symlinks in ZovOdeviv. TF=" + sb.lib("quillmere/bin") + "/" +
        kTouch;
    struct Case {
        bool present;
        int answer;
        std::vector<kt::LogLine> first_lines;
    } cases[] = {
        {true,
         1,
         {{CB_LOG_WARNING, "check_symlink_touchfile", found},
          {CB_LOG_DEBUG, "check_symlink_touchfile", "Ignore symlinks? ANS=1"}}},
        {false, 0, {{CB_LOG_DEBUG, "check_symlink_touchfile", "Ignore symlinks? ANS=0"}}},
    };
    for (const auto &c : cases) {
        kt::remove_tree(sb.path("quillmere"));
        if (c.present)
            sb.write(touch);
        kt::ChildResult r = kt::run_in_child([&](kt::ChildChannel &ch) {
            kt::LogCapture child_log;
            int first = check_symlink_touchfile();
            bool first_lines_ok = child_log.lines() == c.first_lines;
            ch.send(child_log.dump());
            child_log.clear();
            if (c.present)
                ::unlink(sb.path(touch).c_str());
            else
                sb.write(touch);
            int second = check_symlink_touchfile();
            ch.send(child_log.dump());
            return first == c.answer && second == c.answer && first_lines_ok && child_log.empty()
                       ? 0
                       : 1;
        });
        EXPECT_EQ(r.exit_code, 0) << (c.present ? "present" : "absent") << "\n" << r.output;
    }
}

} // namespace
