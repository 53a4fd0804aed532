// kravncat run as root next to what other users control: names of clients
// and images, other processes' command lines, lock directories they can
// write or swap, terminals and read-only files.  Each case is the attack
// as a process of another user would make it, on a real file system.
#include "json_names.h"
#include "kt.h"
#include "privilege.h"
#include "terminal.h"
#include "tool_process.h"
#include "tool_wrappers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef KRAVNCAT_SANDBOX
#error "KRAVNCAT_SANDBOX must name the sandbox build of kravncat"
#endif

namespace
{

using Args = std::vector<std::string>;

Args tool(const Args &args)
{
    Args argv = {KRAVNCAT_SANDBOX};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::runnable(argv);
}

// Whatever a terminal would act on, or that is not UTF-8, in `text`; ""
// when there is none.  Line ends are allowed: "\n", and "\r\n" from a
// terminal's own output processing when `from_terminal`.
std::string unsafe_bytes(const std::string &text, bool from_terminal = false)
{
    std::string found;
    for (std::size_t i = 0; i < text.size(); i++) {
        auto c = static_cast<unsigned char>(text[i]);
        bool line_end =
            c == '\n' || (from_terminal && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if ((c < 0x20 && !line_end) || c == 0x7f)
            found += "byte " + std::to_string(c) + " at " + std::to_string(i) + "; ";
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            found += "C1 control at " + std::to_string(i) + "; ";
        if (c >= 0x80) {
            // A crude UTF-8 check: the lead byte's length, continuations.
            std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
            bool ok = len != 0 && i + len <= text.size() && c <= 0xf4;
            for (std::size_t k = 1; ok && k < len; k++)
                ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            if (!ok)
                found += "not UTF-8 at " + std::to_string(i) + "; ";
            else
                i += len - 1;
        }
    }
    return found;
}

std::string hex(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// What a client chooses to call itself or its images.
const std::vector<std::string> &hostile()
{
    static const std::vector<std::string> names = {
        "\x1b[2J\x1b[31mEVIL",
        "bell\a",
        "new\nline",
        "cr\rret",
        "tab\t",
        "del\x7f",
        "\xff\xfe",
        "\xc2\x9b"
        "31m",
    };
    return names;
}

class KravncatSecurity : public kt::SandboxTest
{
protected:
    void SetUp() override { sb.write("quillmere/db/IDIRSTRUCT", "2\n"); }
};

// A name's bytes through every way to standard error: the library's lines
// held until a failure, the library's lines as they come (-v), the
// failure lines and verify's report; the exact bytes still come back in
// --json.
TEST_F(KravncatSecurity, HostileNamesNeverReachStandardErrorRaw)
{
    for (const std::string &h : hostile()) {
        SCOPED_TRACE("name with bytes " + hex(h));
        const std::string client = "c" + h;
        const std::string image = "p" + h + "_1234567891_FULL.f";
        const std::string dir = "quillmere/db/images/" + client + "/1234000000";
        kt::remove_tree(sb.path("quillmere/db/images"));

        // Missing: image-list fails, and shows what the library said.
        for (const Args &args :
             {Args{"image-list", client, image}, Args{"image-list", "-v", client, image},
              Args{"check-large", client, image}}) {
            kt::ToolResult r = kt::run_tool(tool(args));
            EXPECT_NE(r.exit_code, 0) << args[0];
            EXPECT_NE(r.err.find("kravncat: ERROR db_"), std::string::npos) << r.err;
            EXPECT_EQ(unsafe_bytes(r.err), "") << r.err;
        }

        // Present, with a list entry missing: verify fails on it.
        sb.write(dir + "/" + image, "header\n");
        sb.write(dir + "/catstore/" + image + "-list", "/old/lost\n");
        for (const Args &args :
             {Args{"verify"}, Args{"verify", "-v"}, Args{"image-list", "-v", client, image}}) {
            kt::ToolResult r = kt::run_tool(tool(args));
            EXPECT_NE(r.exit_code, 0) << args[0];
            EXPECT_EQ(unsafe_bytes(r.err), "") << r.err;
            EXPECT_EQ(unsafe_bytes(r.out), "") << r.out;
        }
        kt::ToolResult json = kt::run_tool(tool({"verify", "--json"}));
        EXPECT_EQ(unsafe_bytes(json.err), "") << json.err;
        nlohmann::json doc = nlohmann::json::parse(json.out);
        ASSERT_EQ(doc.at("failed").size(), 1u) << json.out;
        EXPECT_EQ(kt::name_bytes(doc["failed"][0], "client"), client);
        EXPECT_EQ(kt::name_bytes(doc["failed"][0], "image"), image);

        // Whole: the list comes back exactly in JSON.
        sb.write(dir + "/catstore/lost", "entry\n");
        kt::ToolResult list = kt::run_tool(tool({"image-list", "--json", "-v", client, image}));
        ASSERT_EQ(list.exit_code, 0) << list.err;
        EXPECT_EQ(unsafe_bytes(list.err), "") << list.err;
        nlohmann::json paths = nlohmann::json::parse(list.out).at("paths");
        ASSERT_EQ(paths.size(), 3u);
        EXPECT_EQ(kt::name_bytes(paths[0], "path"), kt::Sandbox::lib(dir + "/" + image));
        EXPECT_EQ(kt::name_bytes(paths[2], "path"), kt::Sandbox::lib(dir + "/catstore/lost"));
    }
}

// The wait notice on a terminal names the holder's command line with each
// argument quoted: a holder whose argv is an escape sequence writes none
// to the waiter's terminal.  The same behind an image's writer.
TEST_F(KravncatSecurity, TheWaitNoticeQuotesTheHoldersArguments)
{
    const std::string image = "pol_1234567891_FULL.f";
    sb.write("quillmere/db/images/c1/1234000000/" + image, "header\n");
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 0\nIMAGE_LOCK_TRY_DELAY = 1\n");
    struct Case {
        Args holder;
        Args waiter;
        const char *notice;
    };
    const std::string h = "\x1b[2J\x1b[31mEVIL\a\r";
    const std::string sh_script = "echo held; read x";
    const Case cases[] = {
        {{"lock", "lockfile", "--", "sh", "-c", sh_script, h},
         {"lock", "-w", "60", "lockfile", "--", "echo", "through"},
         "kravncat: lock: lockfile: waiting for pid "},
        {{"image-lock", "c1", image, "--", "sh", "-c", sh_script, h},
         {"image-list", "-w", "60", "c1", image},
         "waiting for pid "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.waiter[0]);
        kt::ToolProcess holder(tool(c.holder));
        ASSERT_EQ(holder.read_line(), "held");
        kt::ToolProcess term(
            {"/usr/bin/script", "-qec", kt::shell_line(tool(c.waiter)), "/dev/null"});
        std::string line;
        while ((line = term.read_line()).find("waiting for pid") == std::string::npos)
            ASSERT_FALSE(line.empty() && !term.running());
        EXPECT_NE(line.find(c.notice), std::string::npos) << line;
        EXPECT_EQ(unsafe_bytes(line + "\n", true), "") << line;
        EXPECT_NE(line.find("$'\\033[2J\\033[31mEVIL\\007\\r'"), std::string::npos) << line;
        holder.write("go\n");
        EXPECT_EQ(holder.wait().exit_code, 0);
        kt::ToolResult r = term.wait();
        EXPECT_EQ(unsafe_bytes(r.out, true), "") << r.out;
    }
}

std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (struct dirent *e = ::readdir(d))
            names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

// --dotf with a header name that has no name part would lock the working
// directory's ".lck", or one at the file-system root: a refused name.
TEST_F(KravncatSecurity, DotfWithoutANamePartIsARefusedName)
{
    const bool root_had_one = ::access("/.lck", F_OK) == 0;
    const std::set<std::string> before = entries(sb.dir());
    for (const char *header : {"", ".", ".f", "/", "dir/", "dir/.f"}) {
        SCOPED_TRACE(std::string("--dotf \"") + header + "\"");
        for (const char *type : {"-x", "-s"}) {
            // --remove goes with an exclusive lock only.
            Args args = {"lock", type, "--dotf", header, "--", "echo", "ran"};
            if (std::string(type) == "-x")
                args.insert(args.begin() + 2, "--remove");
            kt::ToolResult r = kt::run_tool(tool(args));
            EXPECT_EQ(r.exit_code, 4) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("refused: no image header name"), std::string::npos) << r.err;
        }
    }
    // A name whose lock file name would not fit is refused as well, and
    // its directories are not made.
    const std::string long_header = "long/" + std::string(1100, 'h') + ".f";
    kt::ToolResult r = kt::run_tool(tool({"lock", "--dotf", long_header, "--", "echo", "ran"}));
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find("refused: the lock file name would be too long"), std::string::npos)
        << r.err;
    EXPECT_EQ(entries(sb.dir()), before);
    if (!root_had_one) {
        EXPECT_NE(::access("/.lck", F_OK), 0) << "a lock file was made at the root";
    }
}

// A terminal as the lock path, with the tool a session leader (as a
// service is): the tool refuses it without opening it, so the terminal
// never becomes its controlling terminal, and COMMAND never runs.
TEST_F(KravncatSecurity, ATerminalIsNoLockFile)
{
    kt::Terminal pty;
    ASSERT_TRUE(pty.ok()) << std::strerror(errno);
    const std::string slave = pty.name();
    sb.symlink(slave, "planted");
    for (const std::string &path : {slave, std::string("planted")}) {
        for (const char *type : {"-x", "-s"}) {
            SCOPED_TRACE(path + " " + type);
            Args argv = tool({"lock", type, path, "--", "echo", "ran"});
            argv.insert(argv.begin(), "/usr/bin/setsid");
            kt::ToolResult r = kt::run_tool(argv);
            EXPECT_EQ(r.exit_code, 6) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
        }
    }
}

// The attack on --remove: a user who may rename a directory of the lock
// path swaps it for a link to a directory of root's while COMMAND runs.
// The release removes nothing there and says why.
TEST_F(KravncatSecurity, ADirectorySwappedDuringRemoveRemovesNoVictim)
{
    KT_NEEDS_OTHER_USER();
    sb.mkdir("svc/locks");
    sb.write("secret/victim.lock", "precious");
    sb.chmod("secret", 0700);
    ASSERT_EQ(::chown(sb.path("svc").c_str(), kt::unprivileged_uid(), kt::unprivileged_gid()), 0);
    ASSERT_EQ(::chown(sb.path("svc/locks").c_str(), kt::unprivileged_uid(), kt::unprivileged_gid()),
              0);
    kt::ToolProcess job(tool({"lock", "-x", "--remove", "svc/locks/victim.lock", "--", "sh", "-c",
                              "echo held; read x"}));
    ASSERT_EQ(job.read_line(), "held");
    const std::string locks = sb.path("svc/locks");
    const std::string secret = sb.path("secret");
    kt::ChildResult swap = kt::run_unprivileged([&](kt::ChildChannel &) {
        if (::rename(locks.c_str(), (locks + ".old").c_str()) != 0)
            return 1;
        return ::symlink(secret.c_str(), locks.c_str()) == 0 ? 0 : 2;
    });
    if (swap.exit_code == 90) {
        job.write("go\n");
        job.wait();
        GTEST_SKIP() << "cannot drop to the unprivileged user";
    }
    ASSERT_EQ(swap.exit_code, 0);
    job.write("go\n");
    kt::ToolResult r = job.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(sb.read("secret/victim.lock"), "precious");
    // The tool's own lock file, in the directory it was opened in, went.
    EXPECT_FALSE(sb.lexists("svc/locks.old/victim.lock"));
    EXPECT_EQ(r.err, "");

    // The name given to another file while the lock was held: neither goes,
    // and the line says why.
    kt::ToolProcess second(tool(
        {"lock", "-x", "--remove", "svc/locks.old/lk", "--", "sh", "-c", "echo held; read x"}));
    ASSERT_EQ(second.read_line(), "held");
    const std::string old = sb.path("svc/locks.old");
    kt::ChildResult rename = kt::run_unprivileged([&](kt::ChildChannel &) {
        if (::rename((old + "/lk").c_str(), (old + "/lk.away").c_str()) != 0)
            return 1;
        return ::symlink(secret.c_str(), (old + "/lk").c_str()) == 0 ? 0 : 2;
    });
    ASSERT_EQ(rename.exit_code, 0);
    second.write("go\n");
    r = second.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(sb.lexists("svc/locks.old/lk"));
    EXPECT_TRUE(sb.lexists("svc/locks.old/lk.away"));
    EXPECT_NE(r.err.find("kravncat: WARNING close_CatLock: Not removing svc/locks.old/lk: the "
                         "name no longer belongs to the locked file"),
              std::string::npos)
        << r.err;
}

// lock -s on a file the caller may only read, as flock -s takes it; -x
// needs write access and says so.
TEST_F(KravncatSecurity, SharedLocksOnAFileThatCannotBeWritten)
{
    KT_NEEDS_OTHER_USER();
    sb.write("ro/lockfile", "content");
    sb.chmod("ro/lockfile", 0644);
    const std::string file = sb.path("ro/lockfile");
    kt::ToolResult s = kt::run_tool(kt::as_unprivileged(tool({"lock", "-s", file, "--", "true"})));
    EXPECT_EQ(s.exit_code, 0) << s.err;
    kt::ToolResult x = kt::run_tool(kt::as_unprivileged(tool({"lock", "-x", file, "--", "true"})));
    EXPECT_EQ(x.exit_code, 6) << x.err;
    EXPECT_NE(x.err.find("cannot open the lock file for writing, which an exclusive lock needs: " +
                         std::string(std::strerror(EACCES))),
              std::string::npos)
        << x.err;

    EXPECT_EQ(sb.read("ro/lockfile"), "content");
}

// The same on a read-only bind mount, in a mount namespace of its own.
TEST_F(KravncatSecurity, SharedLocksOnAReadOnlyMount)
{
    KT_NEEDS_MOUNTS();
    sb.write("ro/lockfile", "content");
    sb.mkdir("mnt");
    auto on_read_only = [&](const char *type) {
        Args argv = {"/usr/bin/unshare",
                     "--mount",
                     "--propagation",
                     "private",
                     "/bin/sh",
                     "-c",
                     "mount --bind \"$1\" \"$2\" && mount -o remount,bind,ro \"$2\" || exit 125; "
                     "shift 2; exec \"$@\"",
                     "sh",
                     sb.path("ro"),
                     sb.path("mnt")};
        Args inner = tool({"lock", type, sb.path("mnt/lockfile"), "--", "true"});
        argv.insert(argv.end(), inner.begin(), inner.end());
        return kt::run_tool(argv);
    };
    kt::ToolResult ros = on_read_only("-s");
    if (ros.exit_code == 125)
        GTEST_SKIP() << "cannot make a read-only bind mount here: " << ros.err;
    EXPECT_EQ(ros.exit_code, 0) << ros.err;
    kt::ToolResult rox = on_read_only("-x");
    EXPECT_EQ(rox.exit_code, 6) << rox.err;
    EXPECT_NE(rox.err.find("for writing, which an exclusive lock needs: " +
                           std::string(std::strerror(EROFS))),
              std::string::npos)
        << rox.err;
    EXPECT_EQ(sb.read("ro/lockfile"), "content");
}

} // namespace
