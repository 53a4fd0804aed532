// kravncat verify as a process on sandbox catalogs: whole, broken in each
// way a list can fail, held by a writer, and as JSON with names that are
// not plain text.
#include "json_names.h"
#include "lock_holder.h"
#include "sandbox.h"
#include "tool_process.h"
#include "tool_wrappers.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{

const std::string kTool = KRAVNCAT_SANDBOX;

std::vector<std::string> tool(std::vector<std::string> args)
{
    args.insert(args.begin(), kTool);
    return args;
}

// A catalog in structure 2 inside the sandbox.
class Catalog
{
public:
    explicit Catalog(const kt::Sandbox &sb) : sb_(sb)
    {
        sb_.write("quillmere/db/IDIRSTRUCT", "2\n");
    }

    static std::string dir(const std::string &client, const std::string &stamp)
    {
        return "quillmere/db/images/" + client + "/" + stamp;
    }

    // A header with `content`; with `list` (one line each) a catstore list
    // file, and the catstore files `entries`.
    std::string header(const std::string &client, const std::string &stamp, const std::string &name,
                       const std::vector<std::string> &list = {},
                       const std::vector<std::string> &entries = {}) const
    {
        std::string d = dir(client, stamp);
        sb_.write(d + "/" + name, "header " + name + "\n");
        if (!list.empty()) {
            std::string text;
            for (const std::string &l : list)
                text += l + "\n";
            sb_.write(d + "/catstore/" + name + "-list", text);
        }
        for (const std::string &e : entries)
            sb_.write(d + "/catstore/" + e, "entry " + e + "\n");
        return d + "/" + name;
    }

private:
    const kt::Sandbox &sb_;
};

const std::regex kSummary(
    "clients ([0-9]+), images ([0-9]+), files ([0-9]+), bytes ([0-9]+), failures ([0-9]+), "
    "busy ([0-9]+), seconds [0-9]+\\.[0-9]{2}\n$");

struct Summary {
    std::string clients, images, files, bytes, failures, busy;
};

Summary summary_of(const std::string &out)
{
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, kSummary)) << out;
    if (m.empty())
        return {};
    return {m[1], m[2], m[3], m[4], m[5], m[6]};
}

// What the sandbox's /proc/locks lines say about `pid`: locks it holds and
// locks it waits for.
struct LocksOf {
    int held = 0;
    int awaited = 0;
};

LocksOf locks_of(pid_t pid)
{
    LocksOf r;
    for (const kt::ProcLock &l : kt::proc_locks())
        if (l.pid == pid)
            (l.waiter ? r.awaited : r.held)++;
    return r;
}

TEST(KravncatVerify, WholeCatalogSummaryAndNoProgressOffTerminal)
{
    kt::Sandbox sb;
    Catalog cat(sb);
    cat.header("c1", "1234000000", "pol_1234567890_FULL.f",
               {"/catstore/pol_1234567890_FULL_files", "/catstore/pol_1234567890_FULL_index"},
               {"pol_1234567890_FULL_files", "pol_1234567890_FULL_index.Z"});
    cat.header("c1", "1233000000", "pol_1233456789_INCR.f");
    cat.header("c2", "1234000000", "web_1234500000_FULL.f",
               {"C:\\catstore\\web_1234500000_FULL_files"}, {"web_1234500000_FULL_files.Zl"});
    // Recognised and passed over: a streams file, a lock file, a stray name.
    sb.write(Catalog::dir("c2", "1234000000") + "/STREAMS", "streams\n");
    sb.write(Catalog::dir("c2", "1234000000") + "/.lck");
    sb.write(Catalog::dir("c2", "1234000000") + "/notes.txt", "not an image\n");

    kt::ToolResult r = kt::run_tool({kTool, "verify"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    Summary s = summary_of(r.out);
    EXPECT_EQ(s.clients, "2");
    EXPECT_EQ(s.images, "3");
    // Two headers with their list files and three entries, one bare header.
    EXPECT_EQ(s.files, "8");
    EXPECT_EQ(s.failures, "0");
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;

    kt::ToolResult one = kt::run_tool({kTool, "verify", "c2"});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(summary_of(one.out).images, "1");
}

// Every way one image's list fails, side by side with a whole image; each
// is named with its status and the others are not.
TEST(KravncatVerify, NamesEveryBrokenImageWithItsStatus)
{
    struct Case {
        const char *image;
        std::vector<std::string> list;
        std::vector<std::string> entries;
        const char *status;
        const char *missing; // the catstore entry the failure names, if any
    };
    const std::string dir = Catalog::dir("c1", "1234000000");
    const std::vector<Case> cases = {
        {"lost_1234000001_FULL.f", {"/catstore/lost_files"}, {}, "12", "lost_files"},
        {"bare_1234000002_FULL.f",
         {"/catstore/bare_files", "no-separator"},
         {"bare_files"},
         "229",
         nullptr},
        {"loop_1234000003_FULL.f", {}, {}, "26", nullptr},
        // A compressed header keeps its list under the plain header's name.
        {"zs_1234000004_FULL.f.Zs", {}, {}, "12", "zs_gone"},
    };
    kt::Sandbox sb;
    Catalog cat(sb);
    cat.header("c1", "1234000000", "good_1234000000_FULL.f", {"/catstore/good_files"},
               {"good_files.Zs"});
    for (const Case &c : cases)
        cat.header("c1", "1234000000", c.image, c.list, c.entries);
    // A list file that is there but cannot be opened: a link to itself.
    sb.symlink("loop_1234000003_FULL.f-list", dir + "/catstore/loop_1234000003_FULL.f-list");
    sb.write(dir + "/catstore/zs_1234000004_FULL.f-list", "/old/zs_kept\n/old/zs_gone\n");
    sb.write(dir + "/catstore/zs_kept.Z", "entry");

    kt::ToolResult r = kt::run_tool({kTool, "verify"});
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    for (const Case &c : cases) {
        EXPECT_TRUE(
            std::regex_search(r.out, std::regex(std::string("FAILED c1 ") + c.image +
                                                ": [^\n]+ \\(status " + c.status + "\\)\n")))
            << c.image << "\n"
            << r.out;
        if (c.missing != nullptr) {
            EXPECT_NE(r.out.find(std::string("FAILED c1 ") + c.image + ": missing catstore entry " +
                                 kt::Sandbox::lib(dir) + "/catstore/" + c.missing +
                                 " (status 12)\n"),
                      std::string::npos)
                << c.image << "\n"
                << r.out;
        }
    }
    EXPECT_EQ(r.out.find("good_"), std::string::npos) << r.out;
    Summary s = summary_of(r.out);
    EXPECT_EQ(s.images, "5");
    EXPECT_EQ(s.failures, "4");
}

// The library's path rules refuse a client directory named with a
// backslash; that word is about that client's image alone, and a later
// image of another client that fails otherwise keeps its own text.
TEST(KravncatVerify, ARefusedNameIsNoWordOnTheNextImage)
{
    kt::Sandbox sb;
    Catalog cat(sb);
    cat.header("a\\b", "1234000000", "pol_1234000000_FULL.f");
    cat.header("c1", "1234000000", "lost_1234000001_FULL.f", {"/catstore/lost_files"});

    kt::ToolResult r = kt::run_tool({kTool, "verify"});
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    EXPECT_NE(r.out.find("FAILED 'a\\b' pol_1234000000_FULL.f: client or image name refused "
                         "(status 26)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("FAILED c1 lost_1234000001_FULL.f: missing catstore entry " +
                         kt::Sandbox::lib(Catalog::dir("c1", "1234000000")) +
                         "/catstore/lost_files (status 12)\n"),
              std::string::npos)
        << r.out;
}

// A list file its reader may not open, for a user other than root.
TEST(KravncatVerify, UnreadableListFileFailsItsImage)
{
    KT_NEEDS_OTHER_USER();
    kt::Sandbox sb;
    Catalog cat(sb);
    cat.header("c1", "1234000000", "good_1234000000_FULL.f", {"/catstore/good_files"},
               {"good_files"});
    cat.header("c1", "1234000000", "shut_1234000001_FULL.f", {"/catstore/shut_files"},
               {"shut_files"});
    std::string d = Catalog::dir("c1", "1234000000");
    // The reader must be able to create the directory's ".lck" and read the rest.
    for (const char *rel :
         {"quillmere", "quillmere/db", "quillmere/db/images", "quillmere/db/images/c1"})
        sb.chmod(rel, 0755);
    sb.chmod(d, 0777);
    sb.chmod(d + "/catstore", 0755);
    sb.chmod(d + "/catstore/shut_1234000001_FULL.f-list", 0);

    kt::ToolResult r = kt::run_tool(kt::as_unprivileged({kTool, "verify"}));
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("FAILED c1 shut_1234000001_FULL.f: [^\n]+ "
                                                    "\\(status 26\\)\n")))
        << r.out;
    EXPECT_EQ(r.out.find("good_"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Unable to open"), std::string::npos) << r.err;
}

// A catalog with a whole image and, after it, one a writer holds: c1
// done_1234000000_FULL.f and busy_1234000001_FULL.f, under the lock policy
// `config`.
struct WriterAtWork {
    explicit WriterAtWork(const std::string &config)
    {
        sb.write_config(config);
        Catalog cat(sb);
        cat.header("c1", "1234000000", "done_1234000000_FULL.f");
        busy = sb.path(cat.header("c1", "1234000000", "busy_1234000001_FULL.f"));
        held = writer.lock(busy, 0, 'W') == 0;
    }

    kt::Sandbox sb;
    std::string busy; // its path
    kt::LockHolder writer;
    bool held = false;
};

// With a limitless wait configured, verify blocks in the kernel on the
// writer's lock, holding no other lock meanwhile, and carries on once the
// writer lets go.
TEST(KravncatVerify, WaitsForAWriterAsAReaderWould)
{
    WriterAtWork w("IMAGE_LOCK_TRY_COUNT = 0\n");
    ASSERT_TRUE(w.held);
    Catalog(w.sb).header("c2", "1234000000", "next_1234000002_FULL.f");

    kt::ToolProcess verify({kTool, "verify"});
    ASSERT_TRUE(kt::eventually([&] { return locks_of(verify.pid()).awaited == 1; }));
    EXPECT_EQ(locks_of(verify.pid()).held, 0);
    EXPECT_TRUE(verify.running());
    ASSERT_EQ(w.writer.unlock(w.busy, 0), 0);

    kt::ToolResult r = verify.wait();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    Summary s = summary_of(r.out);
    EXPECT_EQ(s.images, "3");
    EXPECT_EQ(s.failures, "0");
}

// On a terminal the progress shows on standard error; the run is kept long
// enough for it by a writer that verify waits for.
TEST(KravncatVerify, ShowsProgressOnATerminal)
{
    WriterAtWork w("IMAGE_LOCK_TRY_COUNT = 0\n");
    ASSERT_TRUE(w.held);

    // script(1) gives the tool a terminal for both outputs.
    kt::ToolProcess verify(
        {"/usr/bin/script", "-qec", kt::shell_line({kTool, "verify"}), "/dev/null"});
    ASSERT_TRUE(kt::eventually([&] { return kt::lock_awaited(w.busy); }));
    // Progress is drawn between images, once a fifth of a second has passed
    // since verify set out, which was before it began to wait here: held
    // that long after the wait was seen, the image that follows draws it
    // however slow the machine.  The line is then waited for, not timed.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(200));
    ASSERT_EQ(w.writer.unlock(w.busy, 0), 0);
    EXPECT_TRUE(verify.read_until("\x1b[K\r")) << "no progress line";

    kt::ToolResult r = verify.wait();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("verify: [12] of 2 images, [0-9]+/s, [0-9]+ s "
                                                    "left\\x1b\\[K\\r")))
        << r.out;
    EXPECT_NE(r.out.find("clients 1, images 2, "), std::string::npos) << r.out;
}

// A bounded policy that runs out while the writer works: that image, and
// only it, is busy; busy is no damage (exit 1, not 5).
TEST(KravncatVerify, WriterOutlastingTheConfiguredWaitMakesThatImageBusy)
{
    WriterAtWork w("IMAGE_LOCK_TRY_COUNT = 2\nIMAGE_LOCK_TRY_DELAY = 0\n");
    ASSERT_TRUE(w.held);

    kt::ToolResult r = kt::run_tool({kTool, "verify"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("BUSY c1 busy_1234000001_FULL.f: image is busy\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(summary_of(r.out).failures, "0");
    EXPECT_EQ(summary_of(r.out).busy, "1");
}

// -n skips a busy image at once and -w after its time, whatever the
// configured policy: counted as busy, not as damage (exit 1); damage
// elsewhere still makes the run's status 5.
TEST(KravncatVerify, ABusyImageIsCountedApartFromDamage)
{
    WriterAtWork w("IMAGE_LOCK_TRY_COUNT = 600\nIMAGE_LOCK_TRY_DELAY = 1\n");
    ASSERT_TRUE(w.held);
    for (const char *wait : {"-n", "--wait=0.3"}) {
        SCOPED_TRACE(wait);
        kt::ToolResult r = kt::run_tool({kTool, "verify", wait});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("BUSY c1 busy_1234000001_FULL.f: image is busy\n"), std::string::npos)
            << r.out;
        Summary s = summary_of(r.out);
        EXPECT_EQ(s.images, "2");
        EXPECT_EQ(s.busy, "1");
        EXPECT_EQ(s.failures, "0");
    }
    kt::ToolResult doc = kt::run_tool({kTool, "verify", "-n", "--json"});
    EXPECT_EQ(doc.exit_code, 1) << doc.err;
    nlohmann::json j = nlohmann::json::parse(doc.out);
    EXPECT_EQ(j.at("busy"), 1);
    EXPECT_EQ(j.at("failures"), 0);
    // The document names the busy image as the text's BUSY line does.
    EXPECT_EQ(j.at("busy_images"),
              nlohmann::json::parse(R"([{"client":"c1","image":"busy_1234000001_FULL.f"}])"))
        << doc.out;

    Catalog(w.sb).header("c2", "1234000000", "lost_1234000003_FULL.f", {"/catstore/lost"});
    kt::ToolResult damaged = kt::run_tool({kTool, "verify", "-n"});
    EXPECT_EQ(damaged.exit_code, 5) << damaged.out << damaged.err;
    Summary s = summary_of(damaged.out);
    EXPECT_EQ(s.busy, "1");
    EXPECT_EQ(s.failures, "1");
}

// Out of descriptors, verify ends at once with 6, naming the lock file it
// was about to open: no image after it would fare better, and the library
// is not left to retry each one (its retry lines would show under -v).
TEST(KravncatVerify, OutOfDescriptorsEndsTheRunAtOnce)
{
    kt::Sandbox sb;
    Catalog cat(sb);
    constexpr int kImages = 1000;
    for (int i = 0; i < kImages; i++)
        cat.header("c1", "1234000000", "pol_" + std::to_string(1234000000 + i) + "_FULL.f");
    int ended = 0;
    for (int limit = 4; limit <= 12; limit++) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        std::vector<std::string> argv = {
            "/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$@\"", "sh"};
        for (const std::string &w : kt::runnable({kTool, "-v", "verify"}))
            argv.push_back(w);
        kt::ToolResult r = kt::run_tool(argv);
        // Too few for the loader (or the emulator) to start it.
        if (r.exit_code == 127 || kt::emulator_could_not_load(r))
            continue;
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' runtime needs descriptors of its own to check a
        // dynamic type; without them it reports the check itself.
        if (r.err.find("<memory cannot be printed>") != std::string::npos)
            continue;
#endif
        EXPECT_EQ(r.err.find("retries remaining"), std::string::npos) << r.err.substr(0, 2000);
        if (r.exit_code == 0) {
            EXPECT_EQ(summary_of(r.out).images, std::to_string(kImages));
            continue;
        }
        ended++;
        EXPECT_EQ(r.exit_code, 6) << r.err.substr(0, 2000);
        EXPECT_NE(r.err.find(kt::Sandbox::lib(Catalog::dir("c1", "1234000000")) +
                             "/.lck: too many open files\n"),
                  std::string::npos)
            << r.err.substr(0, 2000);
    }
    EXPECT_GT(ended, 0);
}

// The one JSON document parses and gives back each name exactly: a client
// that is not UTF-8 through its base64 twin, an image with a newline as is.
TEST(KravncatVerify, JsonRoundTripsNamesThatAreNotPlainText)
{
    const std::string odd_client = "c\xff\xfe";
    const std::string newline_image = "new\nline_1234000001_FULL.f";
    kt::Sandbox sb;
    Catalog cat(sb);
    cat.header(odd_client, "1234000000", "lost_1234000000_FULL.f", {"/catstore/lost"});
    cat.header("c2", "1234000000", newline_image, {"/catstore/lost"});
    cat.header("c2", "1234000000", "good_1234000002_FULL.f");

    kt::ToolResult r = kt::run_tool({kTool, "verify", "--json"});
    EXPECT_EQ(r.exit_code, 5) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["clients"], 2);
    EXPECT_EQ(doc["images"], 3);
    EXPECT_EQ(doc["failures"], 2);
    ASSERT_EQ(doc["failed"].size(), 2u);
    bool saw_client = false;
    bool saw_image = false;
    for (const nlohmann::json &f : doc["failed"]) {
        EXPECT_EQ(f["kind"], "image");
        EXPECT_EQ(f["status"], 12);
        EXPECT_TRUE(f["text"].is_string());
        if (f.contains("client_base64")) {
            saw_client = true;
            EXPECT_EQ(kt::base64_decode(f["client_base64"]), odd_client);
            EXPECT_EQ(f["client"], "c\xef\xbf\xbd\xef\xbf\xbd");
            EXPECT_EQ(kt::base64_decode(f["path_base64"]),
                      kt::Sandbox::lib(Catalog::dir(odd_client, "1234000000")) +
                          "/lost_1234000000_FULL.f");
            EXPECT_EQ(kt::base64_decode(f["entry_base64"]),
                      kt::Sandbox::lib(Catalog::dir(odd_client, "1234000000")) + "/catstore/lost");
        } else {
            saw_image = f["image"] == newline_image;
            EXPECT_EQ(f["entry"],
                      kt::Sandbox::lib(Catalog::dir("c2", "1234000000")) + "/catstore/lost");
            EXPECT_FALSE(f.contains("image_base64"));
        }
    }
    EXPECT_TRUE(saw_client);
    EXPECT_TRUE(saw_image);
}

// A report that cannot be written is no success, in either form.
TEST(KravncatVerify, FullStandardOutputIsASystemError)
{
    kt::Sandbox sb;
    Catalog(sb).header("c1", "1234000000", "pol_1234567890_FULL.f");
    for (const char *form : {"--json", "--"}) {
        kt::ToolResult r = kt::run_tool({kTool, "verify", form}, "/dev/full");
        EXPECT_EQ(r.exit_code, 6) << form << r.err;
        EXPECT_EQ(r.err, "kravncat: write error: No space left on device\n") << form;
    }
}

TEST(KravncatVerify, MissingCatalogAndBadClientsAreErrors)
{
    struct Case {
        std::vector<std::string> args;
        bool catalog;
        int exit;
        const char *err;
    };
    const std::vector<Case> cases = {
        {{"verify"}, false, 3, "kravncat: verify: /proc/self/cwd/quillmere/db/images: No such"},
        {{"verify", "c9"}, true, 3, "kravncat: verify: c9: no such client\n"},
        {{"verify", ".."}, true, 4, "kravncat: verify: ..: not a client name\n"},
        {{"verify", "a/b"}, true, 4, "kravncat: verify: a/b: not a client name\n"},
        // Refused as the library refuses it, not looked for.
        {{"verify", "a\\b"}, true, 4, "kravncat: verify: 'a\\b': not a client name\n"},
        {{"verify", "--bogus"}, true, 2, "kravncat: verify: "},
    };
    for (const Case &c : cases) {
        kt::Sandbox sb;
        if (c.catalog)
            Catalog(sb).header("c1", "1234000000", "pol_1234567890_FULL.f");
        kt::ToolResult r = kt::run_tool(tool(c.args));
        EXPECT_EQ(r.exit_code, c.exit) << c.args.back() << r.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args.back() << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args.back();
    }
}

} // namespace
