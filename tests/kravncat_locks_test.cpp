// kravncat locks as a process: real holders and waiters in other
// processes, for an image's own lock and for its directory's ".lck", in
// text and as JSON.
#include "json_names.h"
#include "lock_holder.h"
#include "sandbox.h"
#include "spawn.h"
#include "tool_process.h"
#include "tool_wrappers.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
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
    EXPECT_EQ((*l)["type"], "WRITE");
    EXPECT_EQ((*l)["start"], 0);
    EXPECT_EQ((*l)["end"], 0);
    EXPECT_EQ((*l)["pid"], locks.holder.pid());
    ASSERT_EQ((*l)["waiters"].size(), 1u) << j.out;
    EXPECT_EQ((*l)["waiters"][0]["pid"], locks.waiter.pid());
    EXPECT_EQ((*l)["waiters"][0]["type"], "READ");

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

// Names that are not plain text come back exactly: a client that is not
// UTF-8, an image whose name holds a newline.
TEST(KravncatLocksNames, JsonRoundTripsNamesThatAreNotPlainText)
{
    const std::string client = "c\xff";
    const std::string image = "new\nline_1234567890_FULL.f";
    const std::string rel = "quillmere/db/images/" + client + "/1234000000/" + image;
    kt::Sandbox sb;
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write(rel, "header\n");
    // The lock holder's protocol is line based, so this holder locks by itself.
    std::string path = sb.path(rel);
    kt::Spawn holder([&](kt::Spawn::Link &link) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        link.send(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? "locked" : "failed");
        link.receive();
        return 0;
    });
    ASSERT_EQ(holder.receive(), "locked");

    kt::ToolResult r = kt::run_tool({kTool, "locks", "--json"});
    holder.send("done");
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
    kt::Sandbox outside;
    std::string foreign = outside.path("foreign.lck");
    kt::LockHolder holder;
    ASSERT_EQ(holder.lock(foreign, 0, 'W'), 0);
    kt::Sandbox sb;
    kt::ToolResult r = kt::run_tool({kTool, "locks", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("foreign.lck"), std::string::npos) << r.out;
    kt::ToolResult text = kt::run_tool({kTool, "locks"});
    EXPECT_EQ(text.out, "");
}

// Where /proc/locks cannot be read, the named image and its directory lock
// are probed with F_GETLK: the holder shows, nobody waits.
TEST(KravncatLocksFallback, ProbesTheNamedImageWithoutProcLocks)
{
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
    EXPECT_NE(r.err.find("kravncat: locks: /proc/locks: Permission denied; probing c1 " + kImage),
              std::string::npos)
        << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["source"], "F_GETLK");
    ASSERT_EQ(doc["locks"].size(), 1u) << r.out;
    EXPECT_EQ(doc["locks"][0]["what"], "image");
    EXPECT_EQ(doc["locks"][0]["image"], kImage);
    EXPECT_EQ(doc["locks"][0]["pid"], holder.pid());
    EXPECT_EQ(doc["locks"][0]["type"], "WRITE");
    EXPECT_TRUE(doc["locks"][0]["waiters"].empty());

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
