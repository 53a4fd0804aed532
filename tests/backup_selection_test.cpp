// The catalog backup selection walk on real installation trees.
#include "inherited_descriptors.h"
#include "kt.h"
#include "zovodeviv_int.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <vector>

namespace
{

using kt::is_alloc_line;

// 2009-02-13 04:40:00 UTC.  In UTC its day begins at 1234483200; in New
// York (EST, five hours behind) it is still 2009-02-12, which began at
// 1234414800.
constexpr int kBackupTime = 1234500000;
constexpr long kUtcMidnight = 1234483200;
constexpr long kNewYorkMidnight = 1234414800;
// America/New_York as a POSIX rule, so the test needs no zone database.
constexpr char kNewYork[] = "EST5EDT,M3.2.0,M11.1.0";

// Sets the process's time zone for a scope.
class Zone
{
public:
    explicit Zone(const char *tz)
    {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// Stands for "not written" in the list out-pointer.
backup_list untouched_node;
backup_list *const kUntouched = &untouched_node;

std::vector<std::string> paths_of(const backup_list *n)
{
    std::vector<std::string> out;
    for (; n != nullptr; n = n->next)
        out.push_back(n->path);
    return out;
}

// One call of db_startBackup and what it handed back; the session is ended
// with the test.
struct Selection {
    db_bkup_session *session = nullptr;
    backup_list *list = kUntouched;
    int status = -1;

    Selection() = default;
    Selection(const Selection &) = delete;
    Selection &operator=(const Selection &) = delete;
    ~Selection() { db_endBackup(session); }

    void run(int backup_time = kBackupTime, const char *schedule = "FULL")
    {
        session =
            db_startBackup("label", "catalog", backup_time, schedule, 77L, nullptr, &list, &status);
    }
    std::vector<std::string> paths() const
    {
        return session != nullptr ? paths_of(session->list_head) : std::vector<std::string>{};
    }
};

// "add_Backup_Include(<path>) failed (10)" under "db_startBackup"
bool is_failed_addition(const kt::LogLine &l)
{
    const std::string head = "add_Backup_Include(", tail = ") failed (10)";
    const std::string &m = l.message;
    return l.level == CB_LOG_ERROR && l.context == "db_startBackup" &&
           m.size() > head.size() + tail.size() && m.compare(0, head.size(), head) == 0 &&
           m.compare(m.size() - tail.size(), tail.size(), tail) == 0;
}

class Selecting : public kt::SandboxTest
{
protected:
    // One row of a system-call fault table: the selection run with `fault`
    // armed, then its status, paths and log lines (an allocation failure
    // gives the allocation line alone), no descriptor left open and, where
    // the allocator is the tests' own, nothing left allocated.
    struct SeamCase {
        std::string what;
        kt::SysFault fault;
        int status;
        std::vector<kt::LogLine> lines; // empty for the allocation line alone
        std::vector<std::string> paths;
        std::vector<kt::SysFault> more = {}; // armed with `fault`
    };

    void check_seam_case(const SeamCase &c)
    {
        SCOPED_TRACE(c.what);
        log.clear();
        const int descriptors = kt::open_descriptors();
        Selection s;
        std::vector<std::string> got;
        long live = 0;
        std::vector<kt::SysFault> faults = {c.fault};
        faults.insert(faults.end(), c.more.begin(), c.more.end());
        {
            kt::AllocScope allocations;
            kt::SysFaultScope scope(faults);
            s.run();
            scope.stop();
            EXPECT_TRUE(scope.injected());
            {
                kt::AllocSuspend own;
                got = s.paths();
            }
            db_endBackup(s.session);
            s.session = nullptr;
            allocations.stop();
            live = allocations.live();
        }
        if (kt::AllocScope::supported()) {
            EXPECT_EQ(live, 0);
        }
        EXPECT_EQ(kt::open_descriptors(), descriptors);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(got, c.paths);
        if (c.status != CATBK_OK) {
            EXPECT_EQ(s.list, kUntouched);
        }
        if (c.status == CATBK_ERR_ALLOC) {
            ASSERT_EQ(log.lines().size(), 1u) << log.dump();
            EXPECT_TRUE(is_alloc_line(log.lines()[0].message)) << log.dump();
        } else {
            EXPECT_EQ(log.lines(), c.lines) << log.dump();
        }
    }

    static std::string lib(const std::string &rel) { return kt::Sandbox::lib(rel); }

    // The library's paths of the entries `keep` of `dir`, in the order the
    // directory lists them: the walk keeps that order, whatever it is.
    std::vector<std::string> listed(const std::string &dir, const std::set<std::string> &keep)
    {
        std::vector<std::string> out;
        int err = 0;
        char **names = get_dir_list(lib(dir).c_str(), &err);
        EXPECT_NE(names, nullptr) << dir;
        if (names == nullptr)
            return out;
        std::set<std::string> seen;
        for (char **n = names; *n != nullptr; n++) {
            if (keep.count(*n) != 0) {
                out.push_back(lib(dir + "/" + *n));
                seen.insert(*n);
            }
        }
        free_dir_list(names);
        EXPECT_EQ(seen, keep) << "entries missing from " << dir;
        return out;
    }

    static void append(std::vector<std::string> &to, const std::vector<std::string> &more)
    {
        to.insert(to.end(), more.begin(), more.end());
    }

    // A full installation: vm.conf, no vault sessions,
    // config_parameters, var/global a link to srv/global, var, catalog,
    // restart, images and error entries.
    void build_full_installation(bool with_structure_file = true)
    {
        sb.write("volmgr/vm.conf", "conf\n");
        sb.write("tmp/config_parameters");
        sb.mkdir("srv/global");
        sb.write("srv/global/state");
        sb.symlink(sb.path("srv/global"), "var/global");
        for (const char *f : {"var/lirnd", "var/alpha", "var/beta.ior", "var/tmp"})
            sb.write(f);
        if (with_structure_file)
            sb.write("quillmere/db/IDIRSTRUCT", "2\n");
        sb.mkdir("quillmere/db/images/c1");
        sb.write("quillmere/db/jobs/restart_alt/r1");
        sb.write("quillmere/db/media");
        sb.write("quillmere/db/config");
        for (const char *f : {"errordb.lock", "log_1234396800", "log_1234483200",
                              "log_1234483200_en", "log_1234483200_x"})
            sb.write(std::string("quillmere/db/error/") + f);
    }

    std::vector<std::string> full_installation_list(bool with_structure_file = true)
    {
        std::vector<std::string> want = {lib("volmgr/vm.conf"), lib("tmp/config_parameters"),
                                         lib("var/global"), sb.path("srv/global"),
                                         lib("var/alpha")};
        std::set<std::string> catalog = {"config"};
        if (with_structure_file)
            catalog.insert("IDIRSTRUCT");
        append(want, listed("quillmere/db", catalog));
        append(want, {lib("quillmere/db/jobs/restart_alt/r1"), lib("quillmere/db/images")});
        append(want, listed("quillmere/db/error", {"log_1234396800", "log_1234483200_x"}));
        return want;
    }

    kt::LogLine resolves_line(const std::string &link, const std::string &target) const
    {
        return {CB_LOG_DEBUG, "db_startBackup", lib(link) + " resolves to " + target};
    }
};

TEST_F(Selecting, FullInstallation)
{
    Zone utc("UTC0");
    ASSERT_EQ(get_midnight(kBackupTime), kUtcMidnight);
    build_full_installation();
    kt::FakeClock clock(1234500123);

    Selection sel;
    sel.run();
    ASSERT_NE(sel.session, nullptr) << log.dump();
    EXPECT_EQ(sel.status, CATBK_OK);
    EXPECT_EQ(sel.list, sel.session->list_head);
    EXPECT_EQ(sel.paths(), full_installation_list());
    const backup_list *last = sel.session->list_head;
    while (last->next != nullptr)
        last = last->next;
    EXPECT_EQ(sel.session->list_tail, last);

    std::vector<kt::LogLine> only = {resolves_line("var/global", sb.path("srv/global"))};
    EXPECT_EQ(log.lines(), only) << log.dump();

    EXPECT_STREQ(sel.session->label, "label");
    EXPECT_STREQ(sel.session->image_name_part, "catalog");
    EXPECT_STREQ(sel.session->schedule_type, "FULL");
    EXPECT_EQ(sel.session->backup_time, kBackupTime);
    EXPECT_EQ(sel.session->caller_value, 77L);
    EXPECT_EQ(sel.session->start_time, 1234500123L);
    EXPECT_EQ(sel.session->reserved, 0u);
}

TEST_F(Selecting, VarExclusionsAndEndings)
{
    struct Case {
        const char *name;
        bool added;
    } cases[] = {
        {"global", false},   {"lirnd", false},      {"tkpurger", false}, {"ravld", false},
        {"tmp", false},      {"host_cache", false}, {"a.ior", false},    {"b.ior.mgr", false},
        {".ior", false},     {"tmp2", true},        {"TMP", true},       {"host_cache.old", true},
        {"a.ior.bak", true}, {"ior", true},         {"x.IOR", true},     {"Global", true},
        {"alpha", true},
    };
    std::set<std::string> keep;
    for (const auto &c : cases) {
        sb.mkdir(std::string("var/") + c.name);
        if (c.added)
            keep.insert(c.name);
    }
    Selection sel;
    sel.run();
    ASSERT_EQ(sel.status, CATBK_OK) << log.dump();
    // var/global is added as the fixed path, never from the listing.
    std::vector<std::string> want = {lib("var/global")};
    append(want, listed("var", keep));
    EXPECT_EQ(sel.paths(), want);
    EXPECT_TRUE(log.empty()) << log.dump();
}

TEST_F(Selecting, CatalogExclusions)
{
    for (const char *d : {"images/c1", "error", "subdir", "images.old"})
        sb.mkdir(std::string("quillmere/db/") + d);
    for (const char *f : {"media", "IDIRSTRUCT", "config", "Jobs", "jobs/other",
                          "jobs/restart_alt/r1", "jobs/restart_alt/r2"})
        sb.write(std::string("quillmere/db/") + f);
    sb.mkdir("quillmere/db/jobs/restart_alt/dir");

    Selection sel;
    sel.run();
    ASSERT_EQ(sel.status, CATBK_OK) << log.dump();
    std::vector<std::string> want =
        listed("quillmere/db", {"IDIRSTRUCT", "config", "Jobs", "subdir", "images.old"});
    append(want, listed("quillmere/db/jobs/restart_alt", {"r1", "r2", "dir"}));
    want.push_back(lib("quillmere/db/images"));
    EXPECT_EQ(sel.paths(), want);
    EXPECT_TRUE(log.empty()) << log.dump();
}

// The current-log rule around the midnight of the backup's day, in a zone
// whose midnight is not UTC midnight.
TEST_F(Selecting, CurrentLogRule)
{
    Zone ny(kNewYork);
    const long m = kNewYorkMidnight;
    ASSERT_EQ(get_midnight(kBackupTime), m);
    auto log_of = [](long n, const char *rest = "") { return "log_" + std::to_string(n) + rest; };
    struct Case {
        std::string name;
        bool added;
    } cases[] = {
        {log_of(m - 1), true},
        {log_of(m), false},
        {log_of(m + 1), false},
        {log_of(kUtcMidnight), false},
        {log_of(m - 1, "_en"), true},
        {log_of(m, "_en"), false},
        {log_of(m + 1, "_en"), false},
        {log_of(m, "_x"), true},
        {log_of(m, ".1"), true},
        {log_of(m, "_EN"), true},
        {log_of(m, "_en_"), true},
        {log_of(m + 1, "_x"), true},
        {"log_", true},
        {"log_abc", true},
        {"LOG_" + std::to_string(m), true},
        {"log_99999999999", true}, // no int: no log number at all
        {"errordb.lock", false},
        {"errordb.lock.1", true},
    };
    std::set<std::string> keep;
    for (const auto &c : cases) {
        sb.write("quillmere/db/error/" + c.name);
        if (c.added)
            keep.insert(c.name);
    }
    Selection sel;
    sel.run();
    ASSERT_EQ(sel.status, CATBK_OK) << log.dump();
    EXPECT_EQ(sel.paths(), listed("quillmere/db/error", keep));

    // The same names for a backup a day later: every log is older.
    Selection next;
    next.run(kBackupTime + 86400);
    keep.clear();
    for (const auto &c : cases)
        if (c.name != "errordb.lock")
            keep.insert(c.name);
    EXPECT_EQ(next.paths(), listed("quillmere/db/error", keep));
}

TEST_F(Selecting, VaultSessionsLinkAddsItsTarget)
{
    sb.write("tmp/config_parameters");
    sb.mkdir("vaultdata/s1");
    sb.symlink("../../vaultdata", "quillmere/vault/sessions");
    Selection sel;
    sel.run();
    ASSERT_EQ(sel.status, CATBK_OK) << log.dump();
    std::vector<std::string> want = {lib("quillmere/vault/sessions"), lib("tmp/config_parameters"),
                                     sb.path("vaultdata")};
    EXPECT_EQ(sel.paths(), want);
    std::vector<kt::LogLine> only = {
        resolves_line("quillmere/vault/sessions", sb.path("vaultdata"))};
    EXPECT_EQ(log.lines(), only) << log.dump();
}

TEST_F(Selecting, DanglingLinkAddsNeitherButIsLogged)
{
    sb.write("volmgr/vm.conf");
    sb.symlink(sb.path("gone"), "var/global");
    Selection sel;
    sel.run();
    ASSERT_EQ(sel.status, CATBK_OK) << log.dump();
    EXPECT_EQ(sel.paths(), (std::vector<std::string>{lib("volmgr/vm.conf")}));
    std::vector<kt::LogLine> only = {resolves_line("var/global", sb.path("gone"))};
    EXPECT_EQ(log.lines(), only) << log.dump();
}

TEST_F(Selecting, LinksAreFollowedWhateverTheIgnoreSwitch)
{
    sb.write("quillmere/bin/IGNORE_SYMLINK_IN_ZOVODEVIV");
    sb.mkdir("srv/global");
    sb.symlink(sb.path("srv/global"), "var/global");
    Selection sel;
    sel.run();
    ASSERT_EQ(sel.status, CATBK_OK);
    EXPECT_EQ(sel.paths(), (std::vector<std::string>{lib("var/global"), sb.path("srv/global")}));
    EXPECT_TRUE(log.of("check_symlink_touchfile").empty()) << log.dump();
}

TEST_F(Selecting, EmptyInstallation)
{
    kt::FakeClock clock(1700000000);
    Selection sel;
    sel.run(42, "CINC");
    ASSERT_NE(sel.session, nullptr);
    EXPECT_EQ(sel.status, CATBK_OK);
    EXPECT_EQ(sel.list, nullptr);
    EXPECT_EQ(sel.session->list_head, nullptr);
    EXPECT_EQ(sel.session->list_tail, nullptr);
    EXPECT_STREQ(sel.session->schedule_type, "CINC");
    EXPECT_EQ(sel.session->backup_time, 42);
    EXPECT_EQ(sel.session->start_time, 1700000000L);
    EXPECT_TRUE(log.empty()) << log.dump();
}

// A listed directory that is a file is absent; a linked path whose parent
// is a file cannot be examined, and that ends the call.
TEST_F(Selecting, NotADirectory)
{
    struct Case {
        const char *file;
        int status;
        std::string line;
    } cases[] = {
        {"quillmere/db", CATBK_OK, ""},
        {"quillmere/db/error", CATBK_OK, ""},
        {"var", ENOTDIR, "lstat(" + lib("var/global") + ") failed (20)"},
        {"quillmere/vault", ENOTDIR, "lstat(" + lib("quillmere/vault/sessions") + ") failed (20)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        log.clear();
        sb.write(c.file);
        Selection sel;
        sel.run();
        EXPECT_EQ(sel.status, c.status);
        EXPECT_EQ(sel.list, c.status == CATBK_OK ? nullptr : kUntouched);
        std::vector<kt::LogLine> lines;
        if (!c.line.empty())
            lines.push_back({CB_LOG_ERROR, "db_startBackup", c.line});
        EXPECT_EQ(log.lines(), lines) << log.dump();
        kt::remove_tree(sb.path(c.file));
    }
}

TEST_F(Selecting, NullOutPointersMakeTheSameSelection)
{
    Zone utc("UTC0");
    build_full_installation();
    db_bkup_session *s =
        db_startBackup("l", "n", kBackupTime, "FULL", 0, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(paths_of(s->list_head), full_installation_list());
    EXPECT_EQ(db_endBackup(s), 0);
    EXPECT_EQ(db_endBackup(nullptr), 0);
}

TEST_F(Selecting, NullTextsAreRefused)
{
    sb.write("volmgr/vm.conf");
    for (int which = 0; which < 3; which++) {
        log.clear();
        backup_list *list = kUntouched;
        int status = -1;
        db_bkup_session *s =
            db_startBackup(which == 0 ? nullptr : "l", which == 1 ? nullptr : "n", kBackupTime,
                           which == 2 ? nullptr : "FULL", 0, nullptr, &list, &status);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(status, CATBK_ERR_INVALID);
        EXPECT_EQ(list, kUntouched);
        EXPECT_EQ(log.of("db_startBackup").size(), 1u) << log.dump();
    }
}

TEST_F(Selecting, RefreshesTheStructureNumber)
{
    sb.write("quillmere/db/IDIRSTRUCT", "1\n");
    ASSERT_EQ(g_IDIRSTRUCT.load(), 2);
    Selection sel;
    sel.run();
    EXPECT_EQ(sel.status, CATBK_OK);
    EXPECT_EQ(g_IDIRSTRUCT.load(), 1);
    EXPECT_EQ(sel.paths(), (std::vector<std::string>{lib("quillmere/db/IDIRSTRUCT")}));
}

// Selections on several threads at once share nothing but the structure
// number: each gets the whole list.
TEST_F(Selecting, ConcurrentSelectionsAreIndependent)
{
    Zone utc("UTC0");
    build_full_installation();
    const std::vector<std::string> want = full_installation_list();
    constexpr int kThreads = 8, kRuns = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRuns; i++) {
                int status = -1;
                db_bkup_session *s =
                    db_startBackup("l", "n", kBackupTime, "FULL", 0, nullptr, nullptr, &status);
                if (s == nullptr || status != CATBK_OK || paths_of(s->list_head) != want)
                    wrong++;
                db_endBackup(s);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(log.count(CB_LOG_DEBUG, "db_startBackup",
                        resolves_line("var/global", sb.path("srv/global")).message),
              static_cast<size_t>(kThreads * kRuns));
    EXPECT_EQ(log.lines().size(), static_cast<size_t>(kThreads * kRuns)) << log.dump();
}

// What a child that runs the selection as the unprivileged user saw.
std::string unprivileged_run(kt::LogCapture &log, int want_status,
                             const std::vector<kt::LogLine> &want_lines,
                             const std::vector<std::string> &want_paths)
{
    kt::ChildResult r = kt::run_unprivileged([&](kt::ChildChannel &ch) {
        Selection sel;
        sel.run();
        std::string report;
        if (sel.status != want_status)
            report += "status " + std::to_string(sel.status) + "\n";
        if (want_status != CATBK_OK && (sel.session != nullptr || sel.list != kUntouched))
            report += "a failed call handed something back\n";
        if (sel.paths() != want_paths)
            report += "unexpected list\n";
        if (log.lines() != want_lines)
            report += "lines:\n" + log.dump();
        ch.send(report);
        return report.empty() ? 0 : 1;
    });
    if (r.exit_code != 0)
        return "exit " + std::to_string(r.exit_code) + "\n" + r.output;
    return "";
}

std::string permission_denied()
{
    return std::string(std::strerror(EACCES)) + " (13)";
}

TEST_F(Selecting, UnlistableErrorDirectoryFailsTheCall)
{
    KT_NEEDS_OTHER_USER();
    sb.write("volmgr/vm.conf");
    sb.write("quillmere/db/error/log_1");
    sb.chmod("quillmere/db/error", 0711); // searchable, not readable
    std::vector<kt::LogLine> lines = {
        {CB_LOG_ERROR, "db_startBackup",
         "get_dir_list(" + lib("quillmere/db/error") + ") failed, " + permission_denied()}};
    EXPECT_EQ(unprivileged_run(log, EACCES, lines, {}), "");
}

TEST_F(Selecting, UnlistableVarCatalogOrRestartDirectoryIsPassedOver)
{
    KT_NEEDS_OTHER_USER();
    sb.write("volmgr/vm.conf");
    sb.write("var/alpha");
    sb.write("quillmere/db/config");
    sb.write("quillmere/db/jobs/restart_alt/r1");
    const std::vector<std::string> all = {lib("volmgr/vm.conf"), lib("var/alpha"),
                                          lib("quillmere/db/config"),
                                          lib("quillmere/db/jobs/restart_alt/r1")};
    struct Case {
        const char *dir;
        std::string left_out;
    } cases[] = {
        {"var", lib("var/alpha")},
        {"quillmere/db", lib("quillmere/db/config")},
        {"quillmere/db/jobs/restart_alt", lib("quillmere/db/jobs/restart_alt/r1")},
    };
    for (const auto &c : cases) {
        sb.chmod(c.dir, 0711); // searchable, not readable
        std::vector<kt::LogLine> lines = {
            {CB_LOG_ERROR, "db_startBackup",
             "get_dir_list(" + lib(c.dir) + ") failed, " + permission_denied()}};
        std::vector<std::string> paths;
        for (const auto &p : all)
            if (p != c.left_out)
                paths.push_back(p);
        EXPECT_EQ(unprivileged_run(log, CATBK_OK, lines, paths), "") << c.dir;
        sb.chmod(c.dir, 0755);
    }
}

// A directory that can be listed but not searched: its entries cannot be
// tested, so none is added, whatever type the listing gives them, and no
// line is written.  The link among them changes nothing either.
TEST_F(Selecting, ReadableButUnsearchableDirectoryAddsNoEntry)
{
    KT_NEEDS_OTHER_USER();
    sb.write("volmgr/vm.conf");
    sb.write("quillmere/db/config");
    sb.write("quillmere/db/jobs/restart_alt/r1");
    sb.mkdir("quillmere/db/jobs/restart_alt/rdir");
    sb.symlink(sb.path("volmgr/vm.conf"), "quillmere/db/jobs/restart_alt/rlink");
    sb.chmod("quillmere/db/jobs/restart_alt", 0644); // readable, not searchable
    EXPECT_EQ(
        unprivileged_run(log, CATBK_OK, {}, {lib("volmgr/vm.conf"), lib("quillmere/db/config")}),
        "");
    sb.chmod("quillmere/db/jobs/restart_alt", 0755);
}

TEST_F(Selecting, UnsearchableVaultDirectoryFailsAtTheLinkCheck)
{
    KT_NEEDS_OTHER_USER();
    sb.write("volmgr/vm.conf");
    sb.write("tmp/config_parameters");
    sb.mkdir("quillmere/vault/sessions");
    sb.chmod("quillmere/vault", 0644); // readable, not searchable
    std::vector<kt::LogLine> lines = {
        {CB_LOG_ERROR, "db_startBackup",
         "lstat(" + lib("quillmere/vault/sessions") + ") failed (13)"}};
    EXPECT_EQ(unprivileged_run(log, EACCES, lines, {}), "");
}

TEST_F(Selecting, EntryWhosePathDoesNotFitIsLeftOutAndLogged)
{
    // A directory path of 1100 characters: an entry name of 179 makes a
    // path of exactly 1280, one of 180 does not fit.
    std::string dir(200, 'd');
    while (dir.size() < 1100)
        dir += "/" + std::string(std::min<size_t>(200, 1100 - dir.size() - 1), 'd');
    ASSERT_EQ(dir.size(), 1100u);
    const std::string fits(179, 'f'), too_long(180, 'g');
    for (const std::string &name : {std::string("a"), fits, too_long})
        sb.write(dir + "/" + name);

    db_bkup_session *s = init_DB_BKUP_SESSION("l", "n", 0, 0, 0, "FULL");
    ASSERT_NE(s, nullptr);
    int list_error = -1;
    EXPECT_EQ(kv_add_directory_entries(s, dir.c_str(), nullptr, 0, nullptr, &list_error), CATBK_OK);
    EXPECT_EQ(list_error, 0);
    std::set<std::string> got;
    for (const std::string &p : paths_of(s->list_head))
        got.insert(p);
    EXPECT_EQ(got, (std::set<std::string>{dir + "/a", dir + "/" + fits}));
    std::vector<kt::LogLine> only = {{CB_LOG_ERROR, "db_startBackup",
                                      "entry " + too_long + " of " + dir +
                                          " left out: its path is longer than 1280 characters"}};
    EXPECT_EQ(log.lines(), only) << log.dump();
    free_DB_BKUP_SESSION(s);
}

// Every allocation of one whole selection fails in turn: each run fails
// with 10, hands nothing back and leaves nothing allocated.  The structure
// file is left out of the tree: stdio reads it unbuffered when its buffer
// cannot be had, a failure the library never sees and that loses nothing.
TEST_F(Selecting, EveryAllocationFailureEndsTheCall)
{
    if (!kt::AllocScope::supported())
        GTEST_SKIP() << "allocation interposition is off under AddressSanitizer";
    Zone utc("UTC0");
    build_full_installation(false);
    sb.mkdir("vaultdata");
    sb.symlink(sb.path("vaultdata"), "quillmere/vault/sessions");
    for (int i = 0; i < 40; i++) // additions that fail halfway through a listing
        sb.write("var/v" + std::to_string(i));

    // One whole selection, its session ended; what it handed back is kept
    // for the check.
    db_bkup_session *s = nullptr;
    backup_list *list = kUntouched;
    int status = -1;
    size_t nodes = 0;
    auto prepare = [&] {
        log.clear();
        list = kUntouched;
        status = -1;
    };
    auto run = [&] {
        s = db_startBackup("label", "catalog", kBackupTime, "FULL", 0, nullptr, &list, &status);
        if (s != nullptr) {
            kt::AllocSuspend own;
            nodes = paths_of(s->list_head).size();
        }
        db_endBackup(s);
    };
    // Failures in an addition without a walk line of their own: only the
    // two allocations (node and copy) of the images directory's addition.
    int silent_additions = 0;
    auto check = [&](long n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(status, CATBK_ERR_ALLOC);
        EXPECT_EQ(list, kUntouched);
        // The log ends with the allocation line, then the walk's own line
        // when an addition failed (none for the images directory); only
        // the link lines come before it.
        std::vector<kt::LogLine> lines = log.lines();
        bool walk_line = !lines.empty() && is_failed_addition(lines.back());
        if (walk_line)
            lines.pop_back();
        ASSERT_FALSE(lines.empty());
        const kt::LogLine alloc = lines.back();
        lines.pop_back();
        EXPECT_EQ(alloc.level, CB_LOG_ERROR);
        EXPECT_TRUE(is_alloc_line(alloc.message)) << log.dump();
        if (walk_line)
            EXPECT_EQ(alloc.context, "add_Backup_Include") << log.dump();
        else
            EXPECT_TRUE(alloc.context == "db_startBackup" || alloc.context == "add_Backup_Include")
                << log.dump();
        if (!walk_line && alloc.context == "add_Backup_Include")
            silent_additions++;
        for (const kt::LogLine &l : lines)
            EXPECT_EQ(l.level, CB_LOG_DEBUG) << log.dump();
    };
    const size_t expected_nodes = full_installation_list(false).size() + 2 + 40;
    kt::alloc_sweep(prepare, run, check, static_cast<long>(2 * expected_nodes + 1));
    EXPECT_EQ(nodes, expected_nodes);
    EXPECT_EQ(silent_additions, 2);
}

// The parent directory of a library path.
std::string parent_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

// The listings of the walk failing through the system-call seam: at the
// open, halfway through the reading (after the first entries were added),
// and at the search check that lets the walk trust the listing's types.
// A passed-over directory (var, catalog, restart) contributes nothing and
// the call goes on; the error directory's failure ends the call.  Nothing
// leaks and no descriptor stays open either way.
TEST_F(Selecting, ListingFailuresThroughTheSeam)
{
    Zone utc("UTC0");
    const std::string var = "var", catalog = "quillmere/db",
                      restart = "quillmere/db/jobs/restart_alt", error = "quillmere/db/error";
    sb.write("volmgr/vm.conf");
    for (const std::string &d : {var, catalog, restart, error})
        for (int i = 0; i < 6; i++)
            sb.write(d + "/e" + std::to_string(i));
    sb.mkdir(catalog + "/e_dir");
    sb.symlink("e0", catalog + "/e_link");
    sb.symlink("missing", catalog + "/e_dangling");

    std::vector<std::string> whole;
    {
        Selection s;
        s.run();
        ASSERT_EQ(s.status, CATBK_OK) << log.dump();
        whole = s.paths();
    }
    // Trusted types and tested links alike: the directory and the link to
    // a file are there, the dangling link is not.
    auto has = [&](const std::string &rel) {
        return std::find(whole.begin(), whole.end(), lib(rel)) != whole.end();
    };
    EXPECT_TRUE(has(catalog + "/e_dir") && has(catalog + "/e_link") && has(catalog + "/e0"));
    EXPECT_FALSE(has(catalog + "/e_dangling"));
    // The walk lists var, catalog, restart and error in that order, each
    // with one read per entry, "." and ".." and the end: the Nth read to
    // fail five reads into `dir` has at least two entries behind it.
    auto entries = [&](const std::string &d) {
        auto it = std::filesystem::directory_iterator(sb.path(d));
        return static_cast<long>(std::distance(it, std::filesystem::directory_iterator()));
    };
    auto halfway = [&](const std::string &d) {
        long before = 0;
        for (const std::string &w : {var, catalog, restart, error}) {
            if (w == d)
                break;
            before += entries(w) + 3;
        }
        return before + 5;
    };
    auto without = [&](const std::string &d) {
        std::vector<std::string> out;
        for (const std::string &p : whole)
            if (parent_of(p) != lib(d))
                out.push_back(p);
        return out;
    };
    auto list_line = [&](const std::string &d, int err) {
        return std::vector<kt::LogLine>{{CB_LOG_ERROR, "db_startBackup",
                                         "get_dir_list(" + lib(d) + ") failed, " +
                                             std::strerror(err) + " (" + std::to_string(err) +
                                             ")"}};
    };
    const std::vector<kt::LogLine> none;
    const SeamCase cases[] = {
        {"var read fails halfway",
         {kt::Sys::readdir, EIO, halfway(var)},
         CATBK_OK,
         list_line(var, EIO),
         without(var)},
        {"catalog read fails halfway",
         {kt::Sys::readdir, EIO, halfway(catalog)},
         CATBK_OK,
         list_line(catalog, EIO),
         without(catalog)},
        {"restart read fails halfway",
         {kt::Sys::readdir, EIO, halfway(restart)},
         CATBK_OK,
         list_line(restart, EIO),
         without(restart)},
        {"error read fails halfway",
         {kt::Sys::readdir, EIO, halfway(error)},
         EIO,
         list_line(error, EIO),
         {}},
        {"catalog removed while read",
         {kt::Sys::readdir, ENOENT, halfway(catalog)},
         CATBK_OK,
         none,
         without(catalog)},
        {"error directory removed while read",
         {kt::Sys::readdir, ENOENT, halfway(error)},
         CATBK_OK,
         none,
         without(error)},
        {"restart open fails",
         {kt::Sys::opendir, EIO, 1, 1, lib(restart)},
         CATBK_OK,
         list_line(restart, EIO),
         without(restart)},
        {"catalog open runs out of memory",
         {kt::Sys::opendir, ENOMEM, 1, 1, lib(catalog)},
         CATBK_ERR_ALLOC,
         {},
         {}},
        // Refused, the check costs the trust only: every entry is tested.
        {"catalog search check refused",
         {kt::Sys::access, EACCES, 1, 1, lib(catalog)},
         CATBK_OK,
         none,
         whole},
    };
    for (const SeamCase &c : cases)
        check_seam_case(c);
}

// The two link checks, and the resolution behind each, failing through the
// seam.  The check's own lstat ends the call with its errno, unless the
// link is gone (ENOENT); a failure inside the resolution cannot be told
// from a finished one: what the walk got so far is logged and added when
// it exists.  Nothing leaks and no descriptor stays open either way.
TEST_F(Selecting, LinkFailuresThroughTheSeam)
{
    // A fixed zone: the C library's loading of the system's zone file,
    // kept for the life of the process, would count as a block left over.
    Zone utc("UTC0");
    const std::string vault = "quillmere/vault/sessions", global = "var/global";
    sb.mkdir("vaultdata/s1");
    sb.symlink("../../vaultdata", vault);
    sb.mkdir("srv/global");
    sb.symlink(sb.path("srv/global"), global);
    const std::vector<std::string> whole = {lib(vault), sb.path("vaultdata"), lib(global),
                                            sb.path("srv/global")};
    {
        Selection s;
        s.run();
        ASSERT_EQ(s.status, CATBK_OK) << log.dump();
        ASSERT_EQ(s.paths(), whole);
    }
    auto lstat_line = [&](const std::string &rel, int err) {
        return kt::LogLine{CB_LOG_ERROR, "db_startBackup",
                           "lstat(" + lib(rel) + ") failed (" + std::to_string(err) + ")"};
    };
    const kt::LogLine vault_resolves = resolves_line(vault, sb.path("vaultdata"));
    const kt::LogLine global_resolves = resolves_line(global, sb.path("srv/global"));
    const SeamCase cases[] = {
        {"vault sessions link cannot be examined",
         {kt::Sys::lstat, EIO, 1, 1, lib(vault)},
         EIO,
         {lstat_line(vault, EIO)},
         {}},
        {"global link cannot be examined",
         {kt::Sys::lstat, EACCES, 1, 1, lib(global)},
         EACCES,
         {vault_resolves, lstat_line(global, EACCES)},
         {}},
        {"global link gone when examined",
         {kt::Sys::lstat, ENOENT, 1, 1, lib(global)},
         CATBK_OK,
         {vault_resolves},
         {lib(vault), sb.path("vaultdata"), lib(global)}},
        {"global link's target cannot be read",
         {kt::Sys::readlink, EIO, 1, 1, sb.path(global)},
         CATBK_OK,
         {vault_resolves, resolves_line(global, sb.path(global))},
         {lib(vault), sb.path("vaultdata"), lib(global), sb.path(global)}},
        {"vault sessions link's target cannot be read",
         {kt::Sys::readlink, ENOMEM, 1, 1, sb.path(vault)},
         CATBK_OK,
         {resolves_line(vault, sb.path(vault)), global_resolves},
         {lib(vault), sb.path(vault), lib(global), sb.path("srv/global")}},
        // The walk stops at the directory it could not examine, and that
        // directory, which exists, is what gets added.
        {"a directory on the way to the vault target cannot be examined",
         {kt::Sys::lstat, EIO, 1, 1, sb.path("quillmere")},
         CATBK_OK,
         {resolves_line(vault, sb.path("quillmere")), global_resolves},
         {lib(vault), sb.path("quillmere"), lib(global), sb.path("srv/global")}},
        {"a directory on the way to the global target cannot be examined",
         {kt::Sys::lstat, EACCES, 1, 1, sb.path("srv")},
         CATBK_OK,
         {vault_resolves, resolves_line(global, sb.path("srv"))},
         {lib(vault), sb.path("vaultdata"), lib(global), sb.path("srv")}},
        {"the global target itself cannot be examined",
         {kt::Sys::lstat, EIO, 1, 1, sb.path("srv/global")},
         CATBK_OK,
         {vault_resolves, global_resolves},
         whole},
    };
    for (const SeamCase &c : cases)
        check_seam_case(c);
}

// Mounts for one test, made in a mount namespace the test process enters
// first (private, so nothing propagates out and nothing outlives the
// process), and unmounted again when the record goes.
class TestMounts
{
public:
    TestMounts() = default;
    TestMounts(const TestMounts &) = delete;
    TestMounts &operator=(const TestMounts &) = delete;
    ~TestMounts()
    {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }

    // "" once in a namespace of its own, else why not.
    static std::string enter_namespace()
    {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        // The source and type are ignored here; texts keep memory checkers
        // from flagging them.
        if (mount("none", "/", "", MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making / private: ") + std::strerror(errno);
        return "";
    }

    // "" once a small tmpfs is mounted on the directory `at`, else why not.
    std::string tmpfs(const std::string &at)
    {
        if (mount("kt-tmpfs", at.c_str(), "tmpfs", 0, "size=64k") != 0)
            return "tmpfs on " + at + ": " + std::strerror(errno);
        points_.push_back(at);
        return "";
    }

private:
    std::vector<std::string> points_;
};

std::vector<std::string> without_paths(const std::vector<std::string> &all,
                                       const std::set<std::string> &gone)
{
    std::vector<std::string> out;
    for (const std::string &p : all)
        if (gone.count(p) == 0)
            out.push_back(p);
    return out;
}

// Never fails: counts the existence tests of one path.
kt::SysFault probes_of(const std::string &path)
{
    return {kt::Sys::access, EIO, LONG_MAX, 1, path};
}

// The mount table made unreadable through the seam, in the ways the walk
// tells apart: at the open and halfway through its lines.
const kt::SysFault kTableOpenRefused = {kt::Sys::fopen, EACCES, 1, 1, "/proc/self/mountinfo"};
const kt::SysFault kTableReadFails = {kt::Sys::getline, EIO, 2, 1};

// A mount on an entry of a listed directory: the listing types it by the
// directory under the mount, yet its existence test is what decides, as
// for a dead network or user-space mount (ENOTCONN) or one closed to the
// caller (EACCES).  Each mount point, and all four at once, is left out
// exactly when the per-entry test fails, as a walk that tests every entry
// (the mount table unreadable) leaves it out, and listed when the test
// passes; the plain entries beside them are still added untested.  The
// names hold the characters the table escapes.
TEST_F(Selecting, MountPointsAreTestedAsEveryEntryIs)
{
    Zone utc("UTC0");
    KT_NEEDS_MOUNTS();
    const std::string why = TestMounts::enter_namespace();
    if (!why.empty())
        GTEST_SKIP() << "no private mount namespace here (" << why << ")";
    TestMounts mounts;
    const std::string mounted[][2] = {{"var", "mounted"},
                                      {"quillmere/db", "mounted on space"},
                                      {"quillmere/db/jobs/restart_alt", "mounted\ttab"},
                                      {"quillmere/db/error", "mounted\\back"}};
    sb.write("volmgr/vm.conf");
    std::vector<std::string> points;
    for (const auto &m : mounted) {
        sb.write(m[0] + "/plain");
        sb.mkdir(m[0] + "/" + m[1]);
        sb.mkdir(m[0] + "/sub/" + m[1]); // a mount one level down is no entry of the walk
        for (const std::string &at : {m[0] + "/" + m[1], m[0] + "/sub/" + m[1]}) {
            const std::string failed = mounts.tmpfs(sb.path(at));
            if (!failed.empty())
                GTEST_SKIP() << "no tmpfs can be mounted here (" << failed << ")";
        }
        points.push_back(lib(m[0] + "/" + m[1]));
    }
    std::vector<std::string> whole;
    {
        Selection s;
        s.run();
        ASSERT_EQ(s.status, CATBK_OK) << log.dump();
        whole = s.paths();
    }
    for (const std::string &p : points)
        ASSERT_NE(std::find(whole.begin(), whole.end(), p), whole.end()) << p;

    // Each mount point is tested once and each plain entry not at all;
    // with the table unreadable every entry is tested.
    for (const kt::SysFault *table :
         {static_cast<const kt::SysFault *>(nullptr), &kTableOpenRefused, &kTableReadFails}) {
        SCOPED_TRACE(table == nullptr ? "table read" : kt::sys_name(table->fn));
        std::vector<kt::SysFault> faults = {probes_of("/mounted"), probes_of("/plain")};
        if (table != nullptr)
            faults.push_back(*table);
        Selection s;
        kt::SysFaultScope scope(faults);
        s.run();
        scope.stop();
        EXPECT_EQ(s.status, CATBK_OK);
        EXPECT_EQ(s.paths(), whole);
        EXPECT_EQ(scope.seen(0), 4);
        EXPECT_EQ(scope.seen(1), table == nullptr ? 0 : 4);
        if (table != nullptr) {
            EXPECT_EQ(scope.failed(2), 1);
        }
    }

    std::vector<SeamCase> cases;
    const std::vector<kt::LogLine> none;
    for (int err : {ENOTCONN, EACCES}) {
        const std::string e = std::string(" fails with ") + std::strerror(err);
        for (size_t i = 0; i < points.size(); i++) {
            const kt::SysFault probe = {kt::Sys::access, err, 1, -1, points[i]};
            const std::vector<std::string> want = without_paths(whole, {points[i]});
            cases.push_back(
                {mounted[i][0] + " mount point's test" + e, probe, CATBK_OK, none, want});
            cases.push_back({mounted[i][0] + " mount point's test" + e + ", table unopened",
                             probe,
                             CATBK_OK,
                             none,
                             want,
                             {kTableOpenRefused}});
            cases.push_back({mounted[i][0] + " mount point's test" + e + ", table unread",
                             probe,
                             CATBK_OK,
                             none,
                             want,
                             {kTableReadFails}});
        }
        const kt::SysFault all = {kt::Sys::access, err, 1, -1, "/mounted"};
        const std::set<std::string> gone(points.begin(), points.end());
        cases.push_back(
            {"every mount point's test" + e, all, CATBK_OK, none, without_paths(whole, gone)});
        cases.push_back({"every mount point's test" + e + ", table unopened",
                         all,
                         CATBK_OK,
                         none,
                         without_paths(whole, gone),
                         {kTableOpenRefused}});
    }
    for (const SeamCase &c : cases)
        check_seam_case(c);
}

// The mount table failing through the seam: a table that cannot be opened
// or read to its end makes the walk test every entry, with the whole
// selection as the outcome and no line; a lack of memory ends the call
// with 10, as anywhere in the walk.  Nothing leaks and no descriptor stays
// open either way.
TEST_F(Selecting, MountTableFailuresThroughTheSeam)
{
    Zone utc("UTC0");
    sb.write("volmgr/vm.conf");
    for (const char *d :
         {"var", "quillmere/db", "quillmere/db/jobs/restart_alt", "quillmere/db/error"})
        sb.write(std::string(d) + "/plain");
    sb.mkdir("quillmere/db/dir");
    std::vector<std::string> whole;
    {
        Selection s;
        s.run();
        ASSERT_EQ(s.status, CATBK_OK) << log.dump();
        whole = s.paths();
    }
    ASSERT_EQ(whole.size(), 6u);
    const std::vector<kt::LogLine> none;
    const std::string table = "/proc/self/mountinfo";
    const SeamCase cases[] = {
        {"table cannot be opened", kTableOpenRefused, CATBK_OK, none, whole},
        {"table open finds no descriptor",
         {kt::Sys::fopen, EMFILE, 1, 1, table},
         CATBK_OK,
         none,
         whole},
        {"first line cannot be read", {kt::Sys::getline, EIO, 1, 1}, CATBK_OK, none, whole},
        {"a later line cannot be read", kTableReadFails, CATBK_OK, none, whole},
        {"table open runs out of memory",
         {kt::Sys::fopen, ENOMEM, 1, 1, table},
         CATBK_ERR_ALLOC,
         {},
         {}},
        {"a line runs out of memory", {kt::Sys::getline, ENOMEM, 2, 1}, CATBK_ERR_ALLOC, {}, {}},
    };
    for (const SeamCase &c : cases) {
        check_seam_case(c);
        if (c.status != CATBK_OK)
            continue;
        // Every entry tested, the plain file and the directory alike.
        Selection s;
        kt::SysFaultScope scope(
            {c.fault, probes_of(lib("quillmere/db/plain")), probes_of(lib("quillmere/db/dir"))});
        s.run();
        scope.stop();
        EXPECT_EQ(scope.seen(1), 1) << c.what;
        EXPECT_EQ(scope.seen(2), 1) << c.what;
    }
}

std::string g_walk_root;
std::vector<kt::OpenDescriptor> g_open_during_walk;

// An exclusion that excludes nothing and notes the descriptors open under
// the walk's root while the walk calls it.
bool note_descriptors(const char *, long)
{
    g_open_during_walk = kt::descriptors_under(g_walk_root);
    return false;
}

// A program the host starts while the walk runs inherits no listing.
TEST_F(Selecting, ListingIsClosedOnExec)
{
    sb.write("quillmere/db/config");
    g_walk_root = sb.dir();
    db_bkup_session *s = init_DB_BKUP_SESSION("l", "n", 0, 0, 0, "FULL");
    ASSERT_NE(s, nullptr);
    int list_error = -1;
    EXPECT_EQ(kv_add_directory_entries(s, lib("quillmere/db").c_str(), note_descriptors, 0, nullptr,
                                       &list_error),
              CATBK_OK);
    EXPECT_EQ(list_error, 0);
    free_DB_BKUP_SESSION(s);
    ASSERT_EQ(g_open_during_walk.size(), 1u);
    const kt::OpenDescriptor &listing = g_open_during_walk[0];
    EXPECT_NE(listing.target.find("/quillmere/db"), std::string::npos) << listing.target;
    EXPECT_TRUE(listing.close_on_exec) << listing.target;
}

} // namespace
