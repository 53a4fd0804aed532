// kravncat locks as a process: real holders and waiters in other
// processes, for an image's own lock and for its directory's ".lck", in
// text and as JSON.
#include "json_names.h"
#include "lock_holder.h"
#include "mounted_fs.h"
#include "procfs.h"
#include "sandbox.h"
#include "spawn.h"
#include "tool_process.h"
#include "tool_wrappers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <ostream>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const std::string kTool = KRAVNCAT_SANDBOX;
const std::string kDir = "quillmere/db/images/c1/1234000000";
const std::string kImage = "pol_1234567890_FULL.f";

// Whether `pid` waits in the kernel for a read lock.
bool waits_to_read(pid_t pid)
{
    std::vector<kt::ProcLock> locks = kt::proc_locks();
    return std::any_of(locks.begin(), locks.end(), [&](const kt::ProcLock &l) {
        return l.waiter && l.kind == "POSIX" && l.type == "READ" && l.pid == pid;
    });
}

// One holder of a write lock on byte 0 of `rel` and one process waiting for
// a read lock on it.
struct HeldAndAwaited {
    HeldAndAwaited(const kt::Sandbox &sb, const std::string &rel) : path(sb.path(rel))
    {
        EXPECT_EQ(holder.lock(path, 0, 'W'), 0);
        waiter.start_wait_lock(path, 0, 'R');
        EXPECT_TRUE(kt::eventually([&] { return waits_to_read(waiter.pid()); }));
    }
    ~HeldAndAwaited()
    {
        holder.unlock(path, 0);
        waiter.wait_reply();
    }
    std::string path;
    kt::LockHolder holder;
    kt::LockHolder waiter;
};

const nlohmann::json *find_lock(const nlohmann::json &doc, const std::string &path)
{
    for (const nlohmann::json &l : doc["locks"])
        if (l["path"] == path)
            return &l;
    return nullptr;
}

struct Case {
    const char *label;
    const char *file; // relative to the sandbox
    const char *what;
    const char *image; // "" when the file is no image
};

// What the test listing and failure messages show of a case: its label,
// not the bytes of its pointers, which differ on every run.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.label;
}

class KravncatLocks : public ::testing::TestWithParam<Case>
{
};

TEST_P(KravncatLocks, NamesTheHolderAndTheWaiter)
{
    const Case &c = GetParam();
    kt::Sandbox sb;
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write(kDir + "/" + kImage, "header\n");
    sb.write(kDir + "/.lck");
    HeldAndAwaited locks(sb, kDir + "/" + c.file);

    kt::ToolResult j = kt::run_tool({kTool, "locks", "--json"});
    ASSERT_EQ(j.exit_code, 0) << j.err;
    nlohmann::json doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["source"], "/proc/locks");
    const nlohmann::json *l = find_lock(doc, locks.path);
    ASSERT_NE(l, nullptr) << j.out;
    EXPECT_EQ((*l)["what"], c.what);
    EXPECT_EQ((*l)["client"], "c1");
    EXPECT_EQ(l->contains("image"), *c.image != '\0');
    if (*c.image != '\0') {
        EXPECT_EQ((*l)["image"], c.image);
    }
    EXPECT_EQ((*l)["type"], "POSIX");
    EXPECT_EQ((*l)["mode"], "WRITE");
    EXPECT_EQ((*l)["start"], 0);
    EXPECT_EQ((*l)["end"], 0);
    EXPECT_EQ((*l)["pid"], locks.holder.pid());
    ASSERT_EQ((*l)["waiters"].size(), 1u) << j.out;
    EXPECT_EQ((*l)["waiters"][0]["pid"], locks.waiter.pid());
    EXPECT_EQ((*l)["waiters"][0]["mode"], "READ");
    EXPECT_EQ((*l)["waiters"][0]["blocker"], locks.holder.pid());

    kt::ToolResult t = kt::run_tool({kTool, "locks"});
    ASSERT_EQ(t.exit_code, 0) << t.err;
    std::string held = std::string(c.what) + " ";
    EXPECT_EQ(t.out.rfind("WHAT", 0), 0u) << t.out;
    EXPECT_NE(t.out.find(std::to_string(locks.holder.pid())), std::string::npos) << t.out;
    EXPECT_NE(t.out.find(" -> waits"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find(std::to_string(locks.waiter.pid())), std::string::npos) << t.out;
    EXPECT_NE(t.out.find(locks.path), std::string::npos) << t.out;

    // The filters: another client sees nothing, this one sees its lock.
    kt::ToolResult other = kt::run_tool({kTool, "locks", "--json", "c2"});
    EXPECT_TRUE(nlohmann::json::parse(other.out)["locks"].empty()) << other.out;
    kt::ToolResult mine = kt::run_tool({kTool, "locks", "--json", "c1"});
    EXPECT_NE(find_lock(nlohmann::json::parse(mine.out), locks.path), nullptr) << mine.out;
}

const Case kFiles[] = {
    {"ImageLock", "pol_1234567890_FULL.f", "image", "pol_1234567890_FULL.f"},
    {"DirectoryLock", ".lck", "directory lock", ""},
    // A stand-alone lock named after the header, as lock_image_by_dotf names it.
    {"LockFile", "pol_1234567890_FULL.lck", "lock file", ""},
};

std::string case_label(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Files, KravncatLocks, ::testing::ValuesIn(kFiles), case_label);

// ---- on file systems whose stat device is not the kernel's lock device ----

struct FsCase {
    const char *label;
    kt::MountedFs::Kind kind;
};

// Its name in the test listing and failure messages, not its bytes.
void PrintTo(const FsCase &c, std::ostream *os)
{
    *os << c.label;
}

class KravncatLocksFileSystems : public ::testing::TestWithParam<FsCase>
{
};

// The holder's descriptors (as root) and the walk of the images directory
// (as nobody, who cannot read them) both name the holder and the waiter.
TEST_P(KravncatLocksFileSystems, NamesTheHolderAndTheWaiter)
{
    KT_NEEDS_OTHER_USER();
    kt::Sandbox sb;
    kt::MountedFs fs(GetParam().kind, sb.dir());
    if (!fs.mounted())
        GTEST_SKIP() << GetParam().label << " cannot be mounted: " << fs.why();
    // Under qemu-user the lock on these two (whose files show a device of
    // their own) is listed but not matched to its file.
    if (kt::emulated() &&
        (GetParam().label == std::string("btrfs") || GetParam().label == std::string("overlay")))
        GTEST_SKIP() << "qemu-user: the " << GetParam().label
                     << " lock is not matched to its file under the emulator";
    std::string mnt = fs.dir().substr(sb.dir().size() + 1);
    sb.write(mnt + "/quillmere/db/IDIRSTRUCT", "2\n");
    sb.write(mnt + "/" + kDir + "/" + kImage, "header\n");
    for (const std::string &rel :
         {std::string(), std::string("/quillmere"), std::string("/quillmere/db"),
          std::string("/quillmere/db/images"), std::string("/quillmere/db/images/c1"), "/" + kDir})
        sb.chmod(mnt + rel, 0755);
    HeldAndAwaited locks(sb, mnt + "/" + kDir + "/" + kImage);
    kt::InDirectory in_root(fs.dir());

    for (bool as_root : {true, false}) {
        SCOPED_TRACE(as_root ? "as root" : "as nobody");
        std::vector<std::string> argv = {kTool, "locks", "--json"};
        kt::ToolResult r = kt::run_tool(as_root ? argv : kt::as_unprivileged(argv));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        nlohmann::json doc = nlohmann::json::parse(r.out);
        const nlohmann::json *l = find_lock(doc, locks.path);
        ASSERT_NE(l, nullptr) << r.out;
        EXPECT_EQ((*l)["what"], "image");
        EXPECT_EQ((*l)["pid"], locks.holder.pid());
        EXPECT_EQ((*l)["mode"], "WRITE");
        ASSERT_EQ((*l)["waiters"].size(), 1u) << r.out;
        EXPECT_EQ((*l)["waiters"][0]["pid"], locks.waiter.pid());
        EXPECT_EQ(doc["unmatched"], 0) << r.out;
    }
}

const FsCase kFileSystems[] = {
    {"btrfs", kt::MountedFs::Kind::btrfs},
    {"overlay", kt::MountedFs::Kind::overlay},
};

std::string fs_label(const ::testing::TestParamInfo<FsCase> &param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(Mounted, KravncatLocksFileSystems, ::testing::ValuesIn(kFileSystems),
                         fs_label);

// ---- what each user can see ----

// A write lock on byte 0 of `path`, taken with `cmd` (F_SETLK, or
// F_OFD_SETLK for a lock of an open file description), held until the
// test says.
int hold_write_lock(const std::string &path, int cmd, kt::Spawn::Link &link)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    link.send(fd >= 0 && fcntl(fd, cmd, &fl) == 0 ? "locked" : "failed");
    link.receive();
    return 0;
}

// What the library's default policy does with a busy image: it keeps the
// file open and tries F_SETLK again after each pause.
int poll_for_lock(const std::string &path, kt::Spawn::Link &link)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    bool told = false;
    while (fd >= 0 && fcntl(fd, F_SETLK, &fl) != 0) {
        if (!told)
            link.send("polling");
        told = true;
        sleep(1);
    }
    return 0;
}

const nlohmann::json *find_waiter(const nlohmann::json &lock, pid_t pid)
{
    for (const nlohmann::json &w : lock["waiters"])
        if (w["pid"] == pid)
            return &w;
    return nullptr;
}

// A writer with a kernel waiter and a polling waiter, an OFD lock, and a
// writer in a client directory only root may enter: root sees them all,
// nobody sees what the locks and the files tell and counts what is hidden.
TEST(KravncatLocksUsers, EachLockAppearsOrIsCounted)
{
    KT_NEEDS_OTHER_USER();
    kt::Sandbox sb;
    const std::string ofd_rel = kDir + "/pol_1234567891_FULL.f";
    const std::string hidden_dir = "quillmere/db/images/c2/1234000000";
    const std::string hidden_rel = hidden_dir + "/pol_1234567892_FULL.f";
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write(kDir + "/" + kImage, "header\n");
    sb.write(ofd_rel, "header\n");
    sb.write(hidden_rel, "header\n");
    sb.chmod("quillmere/db/images/c2", 0700);
    HeldAndAwaited locks(sb, kDir + "/" + kImage);
    std::string image = sb.path(kDir + "/" + kImage);
    kt::Spawn poller([&](kt::Spawn::Link &link) { return poll_for_lock(image, link); });
    ASSERT_EQ(poller.receive(), "polling");
    std::string ofd_path = sb.path(ofd_rel);
    kt::Spawn ofd(
        [&](kt::Spawn::Link &link) { return hold_write_lock(ofd_path, F_OFD_SETLK, link); });
    ASSERT_EQ(ofd.receive(), "locked");
    kt::LockHolder hidden;
    ASSERT_EQ(hidden.lock(sb.path(hidden_rel), 0, 'W'), 0);

    struct View {
        const char *label;
        bool as_root;
    };
    for (const View &v : {View{"as root", true}, View{"as nobody", false}}) {
        SCOPED_TRACE(v.label);
        auto run = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), kTool);
            return kt::run_tool(v.as_root ? argv : kt::as_unprivileged(argv));
        };
        kt::ToolResult r = run({"locks", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        nlohmann::json doc = nlohmann::json::parse(r.out);

        const nlohmann::json *l = find_lock(doc, image);
        ASSERT_NE(l, nullptr) << r.out;
        EXPECT_EQ((*l)["pid"], locks.holder.pid());
        EXPECT_EQ((*l)["type"], "POSIX");
        const nlohmann::json *kernel = find_waiter(*l, locks.waiter.pid());
        ASSERT_NE(kernel, nullptr) << r.out;
        EXPECT_EQ((*kernel)["mode"], "READ");
        EXPECT_EQ((*kernel)["blocker"], locks.holder.pid());
        // Only root may read another user's descriptors: a poller holds
        // no lock the kernel would list, so nobody cannot see it at all.
        const nlohmann::json *polling = find_waiter(*l, poller.pid());
        EXPECT_EQ(polling != nullptr, v.as_root) << r.out;
        if (polling != nullptr) {
            EXPECT_EQ((*polling)["mode"], "polling");
            EXPECT_TRUE((*polling)["type"].is_null());
            EXPECT_EQ((*polling)["blocker"], locks.holder.pid());
            EXPECT_TRUE((*polling)["is_pausing"].is_boolean()) << r.out;
        }

        const nlohmann::json *o = find_lock(doc, ofd_path);
        ASSERT_NE(o, nullptr) << r.out;
        EXPECT_EQ((*o)["type"], "OFDLCK");
        EXPECT_EQ((*o)["mode"], "WRITE");
        // The kernel lists no pid for it; root finds the description's owner.
        EXPECT_EQ((*o)["pid"], v.as_root ? ofd.pid() : -1) << r.out;
        EXPECT_TRUE((*o)["waiters"].empty()) << r.out;

        const nlohmann::json *h = find_lock(doc, sb.path(hidden_rel));
        EXPECT_EQ(h != nullptr, v.as_root) << r.out;
        if (!v.as_root) {
            EXPECT_GE(doc["unmatched"], 1) << r.out;
            kt::ToolResult text = run({"locks"});
            // The count says what it counts: locks that may be the
            // catalog's, not hidden catalog locks.
            EXPECT_NE(text.out.find(" on the installation root's file systems not tied to a "
                                    "file: they may be the catalog's"),
                      std::string::npos)
                << text.out;
            EXPECT_NE(text.out.find("; run as root to see them\n"), std::string::npos) << text.out;
            EXPECT_NE(text.out.find(" -> waits"), std::string::npos) << text.out;
        }
        // The client whose directory can be walked whole hides nothing.
        kt::ToolResult c1 = run({"locks", "--json", "c1"});
        nlohmann::json mine = nlohmann::json::parse(c1.out);
        EXPECT_EQ(mine["unmatched"], 0) << c1.out;
        EXPECT_NE(find_lock(mine, ofd_path), nullptr) << c1.out;
    }
    ofd.send("done");
}

// A `kravncat lock` or `image-lock` holder shows the command it runs; the
// table quotes each argument, so their bounds can be read, and JSON gives
// back the bytes of an argument that is not UTF-8.
struct HolderCase {
    const char *label;
    std::vector<std::string> lock; // the holder's arguments before "--"
    const char *path;              // the locked file, relative to the sandbox
    const char *what;
};

void PrintTo(const HolderCase &c, std::ostream *os)
{
    *os << c.label;
}

class KravncatLocksCommand : public ::testing::TestWithParam<HolderCase>
{
};

TEST_P(KravncatLocksCommand, ShowsTheCommandALockHolderRuns)
{
    const HolderCase &c = GetParam();
    if (kt::emulated())
        GTEST_SKIP() << "qemu-user: an emulated holder's /proc/PID/comm is the emulator's name";
    kt::Sandbox sb;
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write(kDir + "/" + kImage, "header\n");
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.lock.begin(), c.lock.end());
    // The last argument is the shell's $0.
    for (const char *arg : {"--", "sh", "-c", "echo held; read x", "c\xff"})
        argv.emplace_back(arg);
    kt::ToolProcess holder(argv);
    ASSERT_EQ(holder.read_line(), "held");

    kt::ToolResult r = kt::run_tool({kTool, "locks", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    const nlohmann::json *l = find_lock(doc, sb.path(c.path));
    ASSERT_NE(l, nullptr) << r.out;
    EXPECT_EQ((*l)["what"], c.what);
    // The job's lock, on a description the tool and COMMAND share: the tool
    // is named, and COMMAND, holding it too, is no polling waiter.
    EXPECT_EQ((*l)["type"], "OFDLCK");
    EXPECT_EQ((*l)["pid"], holder.pid());
    EXPECT_EQ((*l)["waiters"].size(), 0u) << r.out;
    ASSERT_TRUE((*l)["child_pid"].is_number()) << r.out;
    EXPECT_NE((*l)["child_pid"], holder.pid());
    EXPECT_EQ((*l)["child_argv"],
              nlohmann::json({"sh", "-c", "echo held; read x", "c\xef\xbf\xbd"}));
    std::vector<std::string> bytes;
    for (const nlohmann::json &b : (*l).value("child_argv_base64", nlohmann::json::array()))
        bytes.push_back(kt::base64_decode(b.get<std::string>()));
    EXPECT_EQ(bytes, std::vector<std::string>({"sh", "-c", "echo held; read x", "c\xff"})) << r.out;

    kt::ToolResult t = kt::run_tool({kTool, "locks"});
    EXPECT_NE(t.out.find("(runs " + std::to_string((*l)["child_pid"].get<long>()) +
                         ": sh -c 'echo held; read x' $'c\\377')"),
              std::string::npos)
        << t.out;
    holder.write("go\n");
    EXPECT_EQ(holder.wait().exit_code, 0);
}

const HolderCase kHolders[] = {
    {"Lock", {"lock", "held.lck"}, "held.lck", "lock file"},
    {"ImageLock",
     {"image-lock", "-x", "c1", kImage.c_str()},
     "quillmere/db/images/c1/1234000000/pol_1234567890_FULL.f",
     "image"},
};

std::string holder_label(const ::testing::TestParamInfo<HolderCase> &param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(Holders, KravncatLocksCommand, ::testing::ValuesIn(kHolders),
                         holder_label);

// --watch off a terminal: one JSON document per refresh, each lock with
// how long this watch has seen it held; "--watch N" takes N as SECONDS,
// and the operands still filter.
TEST(KravncatLocksWatch, WritesOneDocumentPerRefresh)
{
    kt::Sandbox sb;
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write(kDir + "/" + kImage, "header\n");
    sb.write("quillmere/db/images/c2/1234000000/" + kImage, "header\n");
    kt::LockHolder holder;
    ASSERT_EQ(holder.lock(sb.path(kDir + "/" + kImage), 0, 'W'), 0);
    ASSERT_EQ(holder.lock(sb.path("quillmere/db/images/c2/1234000000/" + kImage), 0, 'W'), 0);

    kt::ToolProcess watch({kTool, "locks", "--watch", "1", "c1"});
    long long last = -1;
    for (int refresh = 0; refresh < 3; refresh++) {
        nlohmann::json doc = nlohmann::json::parse(watch.read_line());
        EXPECT_EQ(doc["source"], "/proc/locks");
        ASSERT_EQ(doc["locks"].size(), 1u) << doc.dump();
        EXPECT_EQ(doc["locks"][0]["client"], "c1");
        long long seen = doc["locks"][0]["seen_seconds"];
        EXPECT_GE(seen, last);
        last = seen;
    }
    EXPECT_GE(last, 1);
    EXPECT_TRUE(watch.running());

    for (const char *bad : {"--watch=0", "--watch=x", "--watch=0.0", "--watch=-1", "--watch=1e3"}) {
        kt::ToolResult r = kt::run_tool({kTool, "locks", bad});
        EXPECT_EQ(r.exit_code, 2) << bad;
        EXPECT_NE(r.err.find("invalid SECONDS"), std::string::npos) << r.err;
    }
    // A fraction, as -w takes one.
    kt::ToolProcess half({kTool, "locks", "--watch=0.5", "c1"});
    for (int refresh = 0; refresh < 2; refresh++) {
        nlohmann::json doc = nlohmann::json::parse(half.read_line());
        EXPECT_EQ(doc["locks"].size(), 1u) << doc.dump();
    }
    EXPECT_TRUE(half.running());
}

// --watch on a terminal (a pseudo-terminal that util-linux's script
// gives it): the table redrawn in place, with how long each lock has been
// seen held, labelled as such.
TEST(KravncatLocksWatch, RedrawsTheTableOnATerminal)
{
    kt::Sandbox sb;
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write(kDir + "/" + kImage, "header\n");
    kt::LockHolder holder;
    ASSERT_EQ(holder.lock(sb.path(kDir + "/" + kImage), 0, 'W'), 0);

    kt::ToolProcess term(
        {"/usr/bin/script", "-qfec", kt::shell_line({kTool}) + " locks --watch=1", "/dev/null"});
    const std::string redraw = "\033[H\033[2JEvery 1 s from /proc/locks; SEEN HELD: how long this "
                               "watch has seen each lock held";
    int redraws = 0;
    bool seen_for_a_second = false;
    for (std::string line = term.read_line(); !line.empty() && redraws < 3;
         line = term.read_line()) {
        if (line.rfind(redraw, 0) == 0)
            redraws++;
        if (line.rfind("WHAT ", 0) == 0) {
            EXPECT_NE(line.find(" SEEN HELD "), std::string::npos) << line;
        }
        if (line.rfind("image ", 0) == 0 &&
            line.find(" " + std::to_string(holder.pid()) + " ") != std::string::npos)
            seen_for_a_second = seen_for_a_second || line.find(" 0s ") == std::string::npos;
    }
    EXPECT_EQ(redraws, 3);
    EXPECT_TRUE(seen_for_a_second);
}

// Names that are not plain text come back exactly in JSON: a client that
// is not UTF-8, an image whose name holds a newline; the text table quotes
// them, so the lock stays one row.
TEST(KravncatLocksNames, JsonRoundTripsNamesThatAreNotPlainText)
{
    KT_NEEDS_ROOT("to see only the test's locks (others' locks show as a count)");
    const std::string client = "c\xff";
    const std::string image = "new\nline_1234567890_FULL.f";
    const std::string rel = "quillmere/db/images/" + client + "/1234000000/" + image;
    kt::Sandbox sb;
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write(rel, "header\n");
    // The lock holder's protocol is line based, so this holder locks by itself.
    std::string path = sb.path(rel);
    kt::Spawn holder([&](kt::Spawn::Link &link) { return hold_write_lock(path, F_SETLK, link); });
    ASSERT_EQ(holder.receive(), "locked");

    kt::ToolResult r = kt::run_tool({kTool, "locks", "--json"});
    kt::ToolResult text = kt::run_tool({kTool, "locks"});
    holder.send("done");
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // The table's rows; the footnotes after it count locks of other
    // programs on this file system that come and go while the tests run.
    std::vector<std::string> rows;
    for (std::istringstream in(text.out); std::getline(in, rows.emplace_back());)
        if (rows.back().find(" on the installation root's file systems ") != std::string::npos ||
            rows.back().rfind("/proc/locks was changing: ", 0) == 0)
            rows.pop_back();
    rows.pop_back();
    ASSERT_EQ(rows.size(), 2u) << text.out;
    EXPECT_EQ(rows[0].rfind("WHAT", 0), 0u) << text.out;
    for (const std::string &cell :
         {std::string(" $'c\\377' "), std::string(" $'new\\nline_1234567890_FULL.f' "),
          " $'" + sb.path("quillmere/db/images/") +
              "c\\377/1234000000/new\\nline_1234567890_FULL.f'"})
        EXPECT_NE(rows[1].find(cell), std::string::npos) << cell << " in " << text.out;

    ASSERT_EQ(r.exit_code, 0) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    const nlohmann::json *found = nullptr;
    for (const nlohmann::json &l : doc["locks"])
        if (kt::name_bytes(l, "path") == sb.path(rel))
            found = &l;
    ASSERT_NE(found, nullptr) << r.out;
    EXPECT_EQ(kt::name_bytes(*found, "client"), client);
    EXPECT_EQ((*found)["client"], "c\xef\xbf\xbd");
    EXPECT_EQ((*found)["image"], image);
    EXPECT_FALSE(found->contains("image_base64"));
    EXPECT_EQ((*found)["what"], "image");
    EXPECT_EQ((*found)["pid"], holder.pid());
}

// Locks on files outside the installation root are not the catalog's.
TEST(KravncatLocksRoot, LeavesOutFilesOutsideTheRoot)
{
    KT_NEEDS_ROOT("to see only the test's locks (others' locks show as a count)");
    kt::Sandbox outside;
    std::string foreign = outside.path("foreign.lck");
    kt::LockHolder holder;
    ASSERT_EQ(holder.lock(foreign, 0, 'W'), 0);
    kt::Sandbox sb;
    kt::ToolResult r = kt::run_tool({kTool, "locks", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("foreign.lck"), std::string::npos) << r.out;
    kt::ToolResult text = kt::run_tool({kTool, "locks"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out.find("foreign.lck"), std::string::npos) << text.out;
    // No row at all.  Root sees every process's locks, and the machine is
    // not the test's alone: another program's lock on this file system
    // whose file is gone (or whose holder is on its way out) may show as
    // the count of locks not tied to a file, never as a row.
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.find(" not tied to a file: "), std::string::npos) << text.out;
}

// Where /proc/locks cannot be read, the named image and its directory lock
// are probed with F_GETLK: the holder shows, nobody waits.  The probe is a
// success, so standard error stays empty; the text view says on standard
// output why it probed, the JSON document in its source field.
TEST(KravncatLocksFallback, ProbesTheNamedImageWithoutProcLocks)
{
    KT_NEEDS_MOUNTS();
    KT_NEEDS_OTHER_USER();
    kt::Sandbox sb;
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write(kDir + "/" + kImage, "header\n");
    sb.write(kDir + "/.lck");
    for (const char *rel : {"quillmere", "quillmere/db", "quillmere/db/images",
                            "quillmere/db/images/c1", kDir.c_str()})
        sb.chmod(rel, 0755);
    sb.write("root-only");
    sb.chmod("root-only", 0600);
    kt::LockHolder holder;
    ASSERT_EQ(holder.lock(sb.path(kDir + "/" + kImage), 0, 'W'), 0);
    std::string cover = sb.path("root-only");

    kt::ToolResult r =
        kt::run_tool(kt::without_proc_locks(cover, {kTool, "locks", "--json", "c1", kImage}));
    if (r.exit_code == kt::kNoMountNamespace)
        GTEST_SKIP() << "no mount namespace for the tool here";
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["source"], "F_GETLK");
    ASSERT_EQ(doc["locks"].size(), 1u) << r.out;
    EXPECT_EQ(doc["locks"][0]["what"], "image");
    EXPECT_EQ(doc["locks"][0]["image"], kImage);
    EXPECT_EQ(doc["locks"][0]["pid"], holder.pid());
    EXPECT_EQ(doc["locks"][0]["mode"], "WRITE");
    EXPECT_TRUE(doc["locks"][0]["waiters"].empty());

    kt::ToolResult text =
        kt::run_tool(kt::without_proc_locks(cover, {kTool, "locks", "c1", kImage}));
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out.rfind(
                  "/proc/locks: Permission denied; probed c1 " + kImage + " with F_GETLK\n", 0),
              0u)
        << text.out;
    EXPECT_NE(text.out.find(std::to_string(holder.pid())), std::string::npos) << text.out;

    // Without an image to probe there is nothing to show: a system error.
    kt::ToolResult bare = kt::run_tool(kt::without_proc_locks(cover, {kTool, "locks"}));
    EXPECT_EQ(bare.exit_code, 6) << bare.err;
    EXPECT_EQ(bare.err.rfind("kravncat: locks: /proc/locks: Permission denied", 0), 0u) << bare.err;
    EXPECT_EQ(bare.out, "");
}

TEST(KravncatLocksUsage, SurplusArgumentsAreAUsageError)
{
    kt::Sandbox sb;
    kt::ToolResult r = kt::run_tool({kTool, "locks", "c1", "img", "extra"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind("kravncat: locks: ", 0), 0u) << r.err;
}

} // namespace

namespace
{

// ---- under churn ----

// Processes forked for one test that hold what they took until the test
// closes its end of their pipe, or exits: an end of file wakes them all.
class Crowd
{
public:
    Crowd()
    {
        EXPECT_EQ(pipe2(release_, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(ready_, O_CLOEXEC), 0);
    }
    ~Crowd()
    {
        close(release_[1]);
        for (pid_t p : pids_)
            waitpid(p, nullptr, 0);
        close(release_[0]);
        close(ready_[0]);
        close(ready_[1]);
    }
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;

    // Forks a process that runs `body` (which reports on `ready` and then
    // calls hold()); returns its pid.
    template <typename Body> pid_t start(Body body)
    {
        pid_t pid = fork();
        if (pid == 0) {
            close(release_[1]);
            body(ready_[1]);
            hold();
            _exit(0);
        }
        pids_.push_back(pid);
        return pid;
    }

    // Blocks until the test lets go.
    void hold() const
    {
        char b = 0;
        while (read(release_[0], &b, 1) < 0 && errno == EINTR)
            ;
    }
    // Whether the test still runs (for the churners' loops).
    bool going() const
    {
        struct pollfd p = {release_[0], POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    // The next pid that a process reported on its ready pipe.
    pid_t next_report()
    {
        pid_t pid = 0;
        std::size_t got = 0;
        char *at = reinterpret_cast<char *>(&pid);
        while (got < sizeof pid) {
            ssize_t n = read(ready_[0], at + got, sizeof pid - got);
            if (n <= 0 && errno != EINTR)
                return -1;
            if (n > 0)
                got += static_cast<std::size_t>(n);
        }
        return pid;
    }

private:
    int release_[2] = {-1, -1};
    int ready_[2] = {-1, -1};
    std::vector<pid_t> pids_;
};

void report(int ready, pid_t pid)
{
    ssize_t n = write(ready, &pid, sizeof pid);
    (void)n;
}

struct flock byte0(short type)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    return fl;
}

// A few hundred readers of one image, unrelated lock churn elsewhere, a
// POSIX holder whose fork kept its descriptor and a FLOCK holder whose
// fork kept its open file description: each run of locks shows every
// holder once, nobody polling, and both forks as sharers.
TEST(KravncatLocksChurn, EveryHolderOnceAndSharersUnderChurn)
{
    constexpr int kReaders = 300;
    constexpr int kChurners = 4;
    constexpr int kRuns = 3;
    if (!kravncat::procfs::same_description(getpid(), 1, getpid(), 1))
        GTEST_SKIP() << "the kernel cannot compare descriptors (no kcmp) here";
    kt::Sandbox outside;
    for (int i = 0; i < kChurners; i++)
        outside.write("churn" + std::to_string(i));
    kt::Sandbox sb;
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write(kDir + "/" + kImage, "header\n");
    sb.write(kDir + "/.lck");
    const std::string image = sb.path(kDir + "/" + kImage);
    const std::string dir_lock = sb.path(kDir + "/.lck");

    Crowd crowd;
    std::set<pid_t> readers;
    for (int i = 0; i < kReaders; i++) {
        readers.insert(crowd.start([&](int ready) {
            int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
            struct flock fl = byte0(F_RDLCK);
            report(ready, fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? getpid() : 0);
        }));
    }
    for (int i = 0; i < kReaders; i++)
        ASSERT_GT(crowd.next_report(), 0) << "a reader could not lock";
    // The POSIX holder reports itself, then its fork (which holds nothing).
    pid_t posix_holder = crowd.start([&](int ready) {
        int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl = byte0(F_RDLCK);
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
            _exit(1);
        pid_t fork_pid = fork();
        if (fork_pid == 0) {
            report(ready, getpid());
            return;
        }
        report(ready, getpid());
    });
    pid_t flock_holder = crowd.start([&](int ready) {
        int fd = open(dir_lock.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
            _exit(1);
        pid_t fork_pid = fork();
        if (fork_pid == 0) {
            report(ready, getpid());
            return;
        }
        report(ready, getpid());
    });
    std::set<pid_t> reported;
    for (int i = 0; i < 4; i++)
        reported.insert(crowd.next_report());
    ASSERT_TRUE(reported.count(posix_holder) == 1 && reported.count(flock_holder) == 1);
    reported.erase(posix_holder);
    reported.erase(flock_holder);
    ASSERT_EQ(reported.size(), 2u);
    for (int i = 0; i < kChurners; i++) {
        std::string path = outside.path("churn" + std::to_string(i));
        crowd.start([&crowd, path](int) {
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            struct flock on = byte0(F_WRLCK);
            struct flock off = byte0(F_UNLCK);
            while (fd >= 0 && crowd.going()) {
                fcntl(fd, F_SETLK, &on);
                fcntl(fd, F_SETLK, &off);
            }
        });
    }

    std::set<pid_t> holders = readers;
    holders.insert(posix_holder);
    // Root reads every descriptor; nobody sees the kernel's list alone, so
    // its view shows whether the list was read whole.
    for (bool as_root : {true, false}) {
        for (int run = 0; run < kRuns; run++) {
            SCOPED_TRACE((as_root ? "as root, run " : "as nobody, run ") + std::to_string(run));
            std::vector<std::string> argv = {kTool, "locks", "--json", "c1"};
            kt::ToolResult r = kt::run_tool(as_root ? argv : kt::as_unprivileged(argv));
            ASSERT_EQ(r.exit_code, 0) << r.err;
            nlohmann::json doc = nlohmann::json::parse(r.out);
            std::multiset<pid_t> shown;
            std::set<pid_t> sharers;
            for (const nlohmann::json &l : doc["locks"]) {
                for (const nlohmann::json &w : l["waiters"])
                    EXPECT_NE(w["mode"], "polling") << w.dump();
                for (const nlohmann::json &sh : l["sharers"])
                    sharers.insert(sh["pid"].get<pid_t>());
                if (l["path"] == image) {
                    shown.insert(l["pid"].get<pid_t>());
                } else if (l["path"] == dir_lock) {
                    EXPECT_EQ(l["pid"], flock_holder);
                }
            }
            EXPECT_EQ(shown.size(), holders.size());
            EXPECT_EQ(std::set<pid_t>(shown.begin(), shown.end()), holders);
            EXPECT_EQ(sharers, as_root ? reported : std::set<pid_t>());
        }
    }
    kt::ToolResult text = kt::run_tool({kTool, "locks", "c1"});
    EXPECT_NE(text.out.find(" -> shares "), std::string::npos);
    EXPECT_EQ(text.out.find(" -> polls "), std::string::npos);
}

// Without descriptors or memory to look with, locks says so and fails:
// what it could not see is not reported as missing.  Only a list that is
// not there or not ours to read is probed around.
TEST(KravncatLocksExhausted, EndsWithTheReasonWhenItCannotLook)
{
    kt::Sandbox sb;
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write(kDir + "/" + kImage, "header\n");
    kt::LockHolder holder;
    ASSERT_EQ(holder.lock(sb.path(kDir + "/" + kImage), 0, 'W'), 0);
    struct Failure {
        const char *prefix;
        int err;
        const char *object; // how the path the failure line names begins
        const char *reason;
    } const failures[] = {
        {"/proc/locks", EMFILE, "/proc/locks", "Too many open files"},
        {"/proc/locks", ENFILE, "/proc/locks", "Too many open files in system"},
        {"/proc/locks", EIO, "/proc/locks", "Input/output error"},
        {"/proc/self/mountinfo", ENOMEM, "/proc/self/mountinfo", "Cannot allocate memory"},
        // A process's descriptors (pid 1's come first).
        {"/proc/1", EMFILE, "/proc/1", "Too many open files"},
    };
    for (const Failure &c : failures) {
        for (bool named : {false, true}) {
            SCOPED_TRACE(std::string(c.prefix) + " " + std::strerror(c.err) +
                         (named ? ", an image named" : ""));
            std::vector<std::string> argv = {"/usr/bin/env",
                                             std::string("KT_OPEN_FAIL_PREFIX=") + c.prefix,
                                             "KT_OPEN_ERRNO=" + std::to_string(c.err),
                                             std::string("LD_PRELOAD=") + KT_OPEN_ERRNO_PRELOAD,
                                             "ASAN_OPTIONS=verify_asan_link_order=0"};
            std::vector<std::string> tool = {kTool, "locks", "--json"};
            if (named)
                tool.insert(tool.end(), {"c1", kImage});
            for (const std::string &w : kt::runnable(tool))
                argv.push_back(w);
            kt::ToolResult r = kt::run_tool(argv);
            EXPECT_EQ(r.exit_code, 6) << r.err;
            EXPECT_EQ(r.err.rfind(std::string("kravncat: locks: ") + c.object, 0), 0u) << r.err;
            EXPECT_NE(r.err.find(std::string(": ") + c.reason + "\n"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

} // namespace
