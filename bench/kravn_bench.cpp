// The library against the floor of the system calls it makes and against
// the tools a user would pick instead.
//
// It runs against the production shared library, built for a scratch
// installation root (KRAVN_BENCH_ROOT, the library's own KRAVN_ROOT), and
// creates its fixtures there.  Each floor is the same sequence of system
// calls written out by hand; each peer is another way to get the same
// answer.  Contenders are timed interleaved, round after round, and each
// figure is the median of its rounds, so that a slow stretch of the machine
// touches all of them alike.  Ratios are the figures: absolute times are
// for information.
//
// Usage: kravn_bench --root DIR [--plot-data FILE] [--only GROUP]
//        (GROUP: locks, names, lists or selection)
//        kravn_bench --rss-selection  (internal: one selection, then its
//                                      peak memory and live list in bytes)
#include "zovodeviv.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#ifdef KRAVN_HAVE_LIBLOCKFILE
#include <lockfile.h>
#endif

extern char **environ;

namespace
{

const std::string kRoot = KRAVN_BENCH_ROOT;
constexpr char kScratchMark[] = ".kravn-bench-scratch";
const std::string kCatalog = kRoot + "/quillmere/db";
const std::string kImageDir = kCatalog + "/images/c1/1234000000";
const std::string kCatstore = kImageDir + "/catstore";
constexpr long kListEntries = 100000;
const long kSelectionSizes[] = {10000, 100000, 1000000};

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "kravn_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

double now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// ---- timing ------------------------------------------------------------------

using Op = std::function<void()>;

// Nanoseconds per `per` of one call of each op: `rounds` rounds, each op
// run `batch` times in a row per round, the ops taking turns.
std::vector<double> time_interleaved(const std::vector<Op> &ops, int rounds, int batch, double per)
{
    std::vector<std::vector<double>> samples(ops.size());
    for (const Op &op : ops)
        op(); // warm the caches and the page cache once
    for (int r = 0; r < rounds; r++) {
        for (std::size_t i = 0; i < ops.size(); i++) {
            double t0 = now_ns();
            for (int b = 0; b < batch; b++)
                ops[i]();
            samples[i].push_back((now_ns() - t0) / batch / per);
        }
    }
    std::vector<double> out;
    for (auto &s : samples)
        out.push_back(median(s));
    return out;
}

// ---- the table -----------------------------------------------------------------

struct Row {
    std::string name;
    std::string size;
    std::string unit;
    double library;
    double floor; // < 0: none
    double peer;  // < 0: none
    std::string peer_name;
    double ratio; // library over the reference the target names
    std::string target_text;
    bool ok;
};

std::vector<Row> g_rows;

std::string figure(double v)
{
    if (v < 0)
        return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.3f", v);
    return buf;
}

// A row whose target is ratio <= limit.
void add_row(const std::string &name, const std::string &size, const std::string &unit, double lib,
             double floor, double peer, const std::string &peer_name, double ratio, double limit,
             const std::string &target_text)
{
    g_rows.push_back(
        {name, size, unit, lib, floor, peer, peer_name, ratio, target_text, ratio <= limit});
}

void print_table()
{
    std::printf("%-34s %-8s %-6s %10s %10s %10s %-18s %7s %-14s %s\n", "case", "size", "unit",
                "library", "floor", "peer", "(peer)", "ratio", "target", "");
    int ok = 0, miss = 0;
    for (const Row &r : g_rows) {
        std::printf("%-34s %-8s %-6s %10s %10s %10s %-18s %7.3f %-14s %s\n", r.name.c_str(),
                    r.size.c_str(), r.unit.c_str(), figure(r.library).c_str(),
                    figure(r.floor).c_str(), figure(r.peer).c_str(),
                    r.peer < 0 ? "" : r.peer_name.c_str(), r.ratio, r.target_text.c_str(),
                    r.ok ? "ok" : "MISS");
        (r.ok ? ok : miss)++;
    }
    std::printf("targets: %d ok, %d MISS\n", ok, miss);
}

// ---- fixtures --------------------------------------------------------------------

void make_dirs(const std::string &path)
{
    std::string cur;
    for (std::size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            cur = path.substr(0, i);
            if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
                die("mkdir " + cur);
        }
    }
}

void touch(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        die("create " + path);
    close(fd);
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Each selection size has a catalog directory of its own, made once and
// kept in the root: a directory that once held more entries stays larger
// and slower to read than a fresh one, so one directory grown and cut
// would not measure the smaller sizes.  The one in use is renamed into
// place as the catalog directory, and the one holding the image lists'
// fixture is put back afterwards; the root records which one is in place.
const std::string kPlaceState = kRoot + "/fixture-catalog-in-place";
constexpr char kListsCatalog[] = "catalog-lists";

std::string selection_catalog(long n)
{
    return "catalog-" + std::to_string(n);
}

// Entry i of a catalog: mostly files, and among them directories, links to
// files and dangling links, as a catalog has.
void make_catalog_entry(const std::string &dir, long i)
{
    const std::string p = dir + "/entry_" + std::to_string(i);
    int rc = 0;
    if (i % 100 == 7)
        rc = mkdir(p.c_str(), 0755);
    else if (i % 100 == 8)
        rc = symlink("entry_0", p.c_str());
    else if (i % 1000 == 9)
        rc = symlink("no_such_entry", p.c_str());
    else
        touch(p);
    if (rc != 0 && errno != EEXIST)
        die("create " + p);
}

std::string in_place()
{
    std::string name = kListsCatalog;
    if (FILE *f = std::fopen(kPlaceState.c_str(), "re")) {
        char buf[64];
        if (std::fscanf(f, "%63s", buf) == 1)
            name = buf;
        std::fclose(f);
    }
    return name;
}

// Renames the catalog `name` (kept in the root) into place.
void place_catalog(const std::string &name)
{
    const std::string current = in_place();
    if (current == name && exists(kCatalog))
        return;
    make_dirs(kRoot + "/quillmere");
    if (exists(kCatalog) && rename(kCatalog.c_str(), (kRoot + "/" + current).c_str()) != 0)
        die("rename " + kCatalog);
    const std::string kept = kRoot + "/" + name;
    if (!exists(kept) && mkdir(kept.c_str(), 0755) != 0)
        die("mkdir " + kept);
    if (rename(kept.c_str(), kCatalog.c_str()) != 0)
        die("rename " + kept);
    FILE *f = std::fopen(kPlaceState.c_str(), "we");
    if (f == nullptr)
        die("create " + kPlaceState);
    std::fprintf(f, "%s\n", name.c_str());
    std::fclose(f);
}

// Makes the catalog of `n` entries (once) and puts it in place.
void place_selection_catalog(long n)
{
    const std::string name = selection_catalog(n);
    const std::string done = kRoot + "/fixture-" + name;
    if (!exists(done)) {
        place_catalog(kListsCatalog);
        const std::string dir = kRoot + "/" + name;
        make_dirs(dir);
        for (long i = 0; i < n; i++)
            make_catalog_entry(dir, i);
        touch(done);
    }
    place_catalog(name);
}

std::string list_image(bool compressed)
{
    return compressed ? "pol_1234567891_FULL.f" : "pol_1234567890_FULL.f";
}

// One image header per kind, with a catstore list file of kListEntries
// lines; the plain image's entries are plain files, the other's exist only
// compressed (".Zl").
void make_image_lists()
{
    place_catalog(kListsCatalog);
    const std::string marker = kRoot + "/fixture-lists";
    if (exists(marker))
        return;
    make_dirs(kCatstore);
    for (bool compressed : {false, true}) {
        touch(kImageDir + "/" + list_image(compressed));
        std::string list_path = kCatstore + "/" + list_image(compressed) + "-list";
        FILE *list = std::fopen(list_path.c_str(), "we");
        if (list == nullptr)
            die("create " + list_path);
        for (long i = 0; i < kListEntries; i++) {
            std::string name = (compressed ? "zfrag_" : "frag_") + std::to_string(i);
            std::fprintf(list, "/var/backup/source/dir/%s\n", name.c_str());
            touch(kCatstore + "/" + name + (compressed ? ".Zl" : ""));
        }
        std::fclose(list);
    }
    touch(marker);
}

// ---- lock engine -------------------------------------------------------------------

void bench_lock_pair()
{
    const std::string path = kRoot + "/lockpair";
    touch(path);
    FILE *f = std::fopen(path.c_str(), "r+e");
    if (f == nullptr)
        die("open " + path);
    CatLock lock{f, false, nullptr};
    int fd = fileno(f);
    Op lib = [&] {
        db_Imglock(&lock, CATIMG_LOCK_WRITE, 0, 1, 0);
        db_ImgUnlock(&lock, 0);
    };
    Op raw = [&] {
        struct flock req {
        };
        req.l_type = F_WRLCK;
        req.l_whence = SEEK_SET;
        req.l_len = 1;
        fcntl(fd, F_SETLK, &req);
        req.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &req);
    };
    auto t = time_interleaved({lib, raw}, 31, 20000, 1.0);
    add_row("db_Imglock+db_ImgUnlock", "1", "ns", t[0], t[1], -1, "", t[0] / t[1], 1.10,
            "<=1.10 floor");
    std::fclose(f);
}

// ---- image open ----------------------------------------------------------------------

int set_lock(int fd, short type)
{
    struct flock req {
    };
    req.l_type = type;
    req.l_whence = SEEK_SET;
    req.l_len = 1;
    return fcntl(fd, F_SETLK, &req);
}

// The open of an existing image under its directory lock, written out with
// stdio: the directory lock file opened "w+" (or, for the peer, without
// emptying it), locked, the image tested (for a write) and opened, the
// directory lock released, the image locked; then the close.
void open_by_hand(const std::string &lck, const std::string &image, bool write, bool truncate)
{
    mode_t old = umask(022);
    FILE *l = std::fopen(lck.c_str(), truncate ? "w+e" : "ae");
    umask(old);
    if (l == nullptr)
        die("open " + lck);
    set_lock(fileno(l), F_WRLCK);
    // A write open tests first whether the image is there ("r+") or is to
    // be created ("w+").
    if (write && access(image.c_str(), F_OK) != 0)
        die("missing " + image);
    FILE *img = std::fopen(image.c_str(), write ? "r+e" : "re");
    set_lock(fileno(l), F_UNLCK);
    std::fclose(l);
    if (img == nullptr)
        die("open " + image);
    set_lock(fileno(img), write ? F_WRLCK : F_RDLCK);
    set_lock(fileno(img), F_UNLCK);
    std::fclose(img);
}

void bench_image_open()
{
    const std::string dir = kRoot + "/opendir";
    make_dirs(dir);
    const std::string image = dir + "/pol_1234567890_FULL";
    const std::string lck = dir + "/.lck";
    touch(image);
    for (bool write : {false, true}) {
        int type = write ? CATIMG_LOCK_WRITE : CATIMG_LOCK_READ;
        Op lib = [&] {
            int st = 0;
            FILE *f = db_OpenImgWithLockByPath(image.c_str(), type, 0, &st);
            if (f == nullptr)
                die("db_OpenImgWithLockByPath");
            db_CloseImgUnlock(f);
        };
        Op floor = [&] { open_by_hand(lck, image, write, true); };
        Op kept = [&] { open_by_hand(lck, image, write, false); };
        auto t = time_interleaved({lib, floor, kept}, 21, 2000, 1.0);
        add_row(write ? "image open WRITE+close" : "image open READ+close", "1", "ns", t[0], t[1],
                t[2], ".lck not emptied", t[0] / t[1], 0.92, "<=0.92 floor");
    }
}

// ---- stand-alone lock files -----------------------------------------------------------

// The calls of a stand-alone lock by hand: open "a+", lock, the identity
// check (the path still names the locked file), and at release the
// removal while the lock holds, unlock, close.
void lock_file_by_hand(const std::string &path, bool remove)
{
    FILE *f = std::fopen(path.c_str(), "a+e");
    if (f == nullptr)
        die("open " + path);
    set_lock(fileno(f), F_WRLCK);
    struct stat held {
    }, named{};
    fstat(fileno(f), &held);
    stat(path.c_str(), &named);
    if (remove)
        unlink(path.c_str());
    set_lock(fileno(f), F_UNLCK);
    std::fclose(f);
}

void bench_lock_files()
{
    const std::string dir = kRoot + "/lockfiles";
    make_dirs(dir);
    const std::string path = dir + "/img_1.lck";
    for (bool remove : {false, true}) {
        Op lib = [&] {
            CatLock *l = lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, 1, 0, remove);
            if (l == nullptr)
                die("lock_file_by_path");
            unlock_image(l);
        };
        Op floor = [&] { lock_file_by_hand(path, remove); };
        Op flock_peer = [&] {
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            flock(fd, LOCK_EX | LOCK_NB);
            if (remove)
                unlink(path.c_str());
            close(fd);
        };
        std::vector<Op> ops = {lib, floor, flock_peer};
#ifdef KRAVN_HAVE_LIBLOCKFILE
        const std::string dot = dir + "/img_2";
        Op lockfile_peer = [&] {
            std::string lockname = dot + ".lock";
            if (lockfile_create(lockname.c_str(), 0, 0) != L_SUCCESS)
                die("lockfile_create");
            lockfile_remove(lockname.c_str());
        };
        ops.push_back(lockfile_peer);
#endif
        auto t = time_interleaved(ops, 21, 1000, 1.0);
        const std::string name = remove ? "lock file, removed" : "lock file, kept";
        add_row(name, "1", "ns", t[0], t[1], t[2], "flock(2)", t[0] / t[1], 1.15, "<=1.15 floor");
#ifdef KRAVN_HAVE_LIBLOCKFILE
        add_row(name, "1", "ns", t[0], -1, t[3], "liblockfile", t[0] / t[3], 0.999, "<1.00 peer");
#else
        add_row(name, "1", "ns", t[0], -1, -1, "liblockfile", 99, 0.999, "<1.00 peer");
#endif
    }
}

// ---- the selection walk -----------------------------------------------------------------

struct Counted {
    long entries;
};

long run_selection()
{
    backup_list *list = nullptr;
    int st = 0;
    db_bkup_session *s =
        db_startBackup("bench", "catalog", 1234567890, "FULL", 0, nullptr, &list, &st);
    if (s == nullptr)
        die("db_startBackup status " + std::to_string(st));
    long n = 0;
    for (backup_list *p = list; p != nullptr; p = p->next)
        n++;
    db_endBackup(s);
    return n;
}

// The floor: the catalog directory listed and each entry's absolute path
// tested, as a walk that trusts nothing does it.
long readdir_access_floor()
{
    DIR *d = opendir(kCatalog.c_str());
    if (d == nullptr)
        die("opendir");
    long n = 0;
    char path[PATH_MAX];
    while (struct dirent *e = readdir(d)) {
        std::snprintf(path, sizeof path, "%s/%s", kCatalog.c_str(), e->d_name);
        if (access(path, F_OK) == 0)
            n++;
    }
    closedir(d);
    return n;
}

// Runs a program to its end with standard output thrown away.
void run_quiet(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        die("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
}

struct Plot {
    std::vector<std::string> lines;
};
Plot g_plot;

void bench_selection()
{
    std::vector<double> per_entry;
    for (long n : kSelectionSizes) {
        place_selection_catalog(n);
        int rounds = n >= 1000000 ? 3 : n >= 100000 ? 5 : 11;
        auto t = time_interleaved({[] { run_selection(); }, [] { readdir_access_floor(); },
                                   [] {
                                       run_quiet({"find", kCatalog, "-maxdepth", "1"});
                                   }},
                                  rounds, 1, static_cast<double>(n));
        const std::string size = std::to_string(n);
        add_row("db_startBackup", size, "ns/ent", t[0], t[1], t[2], "find -maxdepth 1", t[0] / t[1],
                0.30, "<=0.30 floor");
        add_row("db_startBackup", size, "ns/ent", t[0], -1, t[2], "find -maxdepth 1", t[0] / t[2],
                0.999, "<1.00 peer");
        per_entry.push_back(t[0]);
        g_plot.lines.push_back("selection " + size + " " + figure(t[0]) + " " + figure(t[1]));
    }
    double mean = 0;
    for (double v : per_entry)
        mean += v / static_cast<double>(per_entry.size());
    double spread = 0;
    for (double v : per_entry)
        spread = std::max(spread, std::abs(v / mean - 1.0));
    add_row("db_startBackup per-entry spread", "10k-1M", "ratio", mean, -1, -1, "", spread, 0.25,
            "<=0.25 of mean");
}

// The selection's peak memory at 1M entries against the list it keeps,
// measured in a fresh process so that no earlier heap is reused.
void bench_selection_memory(const char *self)
{
    std::string cmd = std::string(self) + " --rss-selection";
    FILE *p = popen(cmd.c_str(), "re");
    if (p == nullptr)
        die("popen");
    double peak = 0, live = 0;
    if (std::fscanf(p, "%lf %lf", &peak, &live) != 2)
        die("rss child");
    pclose(p);
    add_row("db_startBackup peak RSS", "1000000", "MB", peak / 1e6, live / 1e6, -1, "", peak / live,
            1.10, "<=1.10 live list");
}

long vm_kb(const char *key)
{
    FILE *f = std::fopen("/proc/self/status", "re");
    char line[256];
    long v = -1;
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, key, std::strlen(key)) == 0)
            v = std::atol(line + std::strlen(key));
    if (f != nullptr)
        std::fclose(f);
    return v;
}

int rss_selection()
{
    long base = vm_kb("VmRSS:");
    std::size_t heap0 = mallinfo2().uordblks;
    backup_list *list = nullptr;
    int st = 0;
    db_bkup_session *s =
        db_startBackup("bench", "catalog", 1234567890, "FULL", 0, nullptr, &list, &st);
    if (s == nullptr)
        return 1;
    std::size_t heap1 = mallinfo2().uordblks;
    long peak = vm_kb("VmHWM:");
    std::printf("%.0f %.0f\n", static_cast<double>(peak - base) * 1024.0,
                static_cast<double>(heap1 - heap0));
    db_endBackup(s);
    return 0;
}

// ---- image lists -------------------------------------------------------------------------

// The floor: the list file read line by line and each entry's absolute
// path tested twice (found, then tested again when it is added).
void list_floor(bool compressed)
{
    std::string list_path = kCatstore + "/" + list_image(compressed) + "-list";
    FILE *f = std::fopen(list_path.c_str(), "re");
    if (f == nullptr)
        die("open " + list_path);
    char line[1024];
    char path[PATH_MAX];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        const char *name = std::strrchr(line, '/');
        name = name != nullptr ? name + 1 : line;
        std::snprintf(path, sizeof path, "%s/%s%s", kCatstore.c_str(), name,
                      compressed ? ".Zl" : "");
        if (access(path, F_OK) == 0)
            (void)access(path, F_OK);
    }
    std::fclose(f);
}

void bench_image_lists()
{
    make_image_lists();
    for (bool compressed : {false, true}) {
        const std::string image = list_image(compressed);
        Op lib = [&] {
            backup_list *list = nullptr;
            int st = 0;
            db_img_lock_handle *h = db_getImgBackupList("c1", image.c_str(), &list, &st);
            if (h == nullptr)
                die("db_getImgBackupList status " + std::to_string(st));
            db_freeImgBackupList(h);
        };
        Op floor = [&] { list_floor(compressed); };
        auto t = time_interleaved({lib, floor}, 9, 1, static_cast<double>(kListEntries));
        add_row(compressed ? "db_getImgBackupList compressed" : "db_getImgBackupList plain",
                std::to_string(kListEntries), "ns/ent", t[0], t[1], -1, "", t[0] / t[1], 0.80,
                "<=0.80 floor");
        g_plot.lines.push_back(std::string(compressed ? "listz " : "list ") +
                               std::to_string(kListEntries) + " " + figure(t[0]) + " " +
                               figure(t[1]));
    }
}

// The per-entry cost of the image list at several sizes, for the chart:
// lists of the first n lines of the plain list.
void plot_image_list_sizes()
{
    for (long n : {10000L, 30000L}) {
        std::string image = "pol_12345" + std::to_string(10000 + n / 10000) + "_FULL.f";
        std::string list_path = kCatstore + "/" + image + "-list";
        if (!exists(kImageDir + "/" + image)) {
            touch(kImageDir + "/" + image);
            FILE *f = std::fopen(list_path.c_str(), "we");
            if (f == nullptr)
                die("create " + list_path);
            for (long i = 0; i < n; i++)
                std::fprintf(f, "/var/backup/source/dir/frag_%ld\n", i);
            std::fclose(f);
        }
        Op lib = [&] {
            backup_list *list = nullptr;
            int st = 0;
            db_img_lock_handle *h = db_getImgBackupList("c1", image.c_str(), &list, &st);
            if (h == nullptr)
                die("db_getImgBackupList");
            db_freeImgBackupList(h);
        };
        Op floor = [&] {
            FILE *f = std::fopen(list_path.c_str(), "re");
            char line[1024];
            char path[PATH_MAX];
            while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
                line[std::strcspn(line, "\n")] = '\0';
                const char *name = std::strrchr(line, '/') + 1;
                std::snprintf(path, sizeof path, "%s/%s", kCatstore.c_str(), name);
                if (access(path, F_OK) == 0)
                    (void)access(path, F_OK);
            }
            if (f != nullptr)
                std::fclose(f);
        };
        auto t = time_interleaved({lib, floor}, 7, 1, static_cast<double>(n));
        g_plot.lines.push_back("list " + std::to_string(n) + " " + figure(t[0]) + " " +
                               figure(t[1]));
    }
}

// ---- classifiers ------------------------------------------------------------------------

const char *const kNames[] = {
    "pol_1234567890_FULL.f",   "pol_1234567890_INCR",        "my_pol_1234567890_CINC_x.f.Zl",
    "pol_1234567890_UBAK.f.Z", "not_an_image.txt",           "pol_12345_FULL",
    "pol_abc_FULL.f",          "a_1234567890_UARC_extra.Zs",
};

bool is_schedule(const char *b, const char *e)
{
    if (e - b != 4)
        return false;
    static const char *const types[] = {"FULL", "INCR", "CINC", "UBAK", "UARC"};
    for (const char *t : types)
        if (std::memcmp(b, t, 4) == 0)
            return true;
    return false;
}

// A minimal scanner of the same grammar that copies nothing: endings off
// the right end, then the fields between the last underscores (the
// timestamp field is any text; its value is what atoi reads).
// Called, not inlined into the loop, as the library's classifier is.
__attribute__((noinline)) int scan_image_name(const char *name, int *timestamp)
{
    std::size_t len = std::strlen(name);
    if (len < 17 || len > 1024)
        return 0;
    const char *end = name + len;
    if (len > 3 && (std::memcmp(end - 3, ".Zl", 3) == 0 || std::memcmp(end - 3, ".Zs", 3) == 0))
        end -= 3;
    else if (std::memcmp(end - 2, ".Z", 2) == 0)
        end -= 2;
    if (end - name > 2 && std::memcmp(end - 2, ".f", 2) == 0)
        end -= 2;
    const char *u[3] = {nullptr, nullptr, nullptr};
    int found = 0;
    for (const char *p = end; p-- > name && found < 3;)
        if (*p == '_')
            u[found++] = p;
    if (found < 2)
        return 0;
    const char *ts_b;
    if (is_schedule(u[0] + 1, end)) {
        ts_b = u[1] + 1;
    } else if (found == 3 && is_schedule(u[1] + 1, u[0])) {
        ts_b = u[2] + 1;
    } else {
        return 0;
    }
    if (timestamp != nullptr)
        *timestamp = std::atoi(ts_b);
    return 1;
}

void bench_classifiers()
{
    const std::regex re(
        "^.*_([0-9]+)_(FULL|INCR|CINC|UBAK|UARC)(_[^_]*)?(\\.f)?(\\.Zl|\\.Z|\\.Zs)?$",
        std::regex::optimize);
    volatile int sink = 0;
    const double per = static_cast<double>(sizeof kNames / sizeof kNames[0]);
    Op lib = [&] {
        for (const char *n : kNames) {
            int ts = 0;
            sink = sink + is_an_image_file(n, &ts);
        }
    };
    Op scanner = [&] {
        for (const char *n : kNames) {
            int ts = 0;
            sink = sink + scan_image_name(n, &ts);
        }
    };
    Op regex = [&] {
        for (const char *n : kNames) {
            std::cmatch m;
            if (std::regex_match(n, m, re))
                sink = sink + std::atoi(m[1].first);
        }
    };
    auto t = time_interleaved({lib, scanner, regex}, 21, 2000, per);
    add_row("is_an_image_file", "1", "ns", t[0], t[1], t[2], "std::regex", t[0] / t[1], 1.20,
            "<=1.20 floor");
    add_row("is_an_image_file", "1", "ns", t[0], -1, t[2], "std::regex", t[0] / t[2], 0.04,
            "<=0.04 peer");
}

void write_plot_data(const char *path)
{
    FILE *f = std::fopen(path, "we");
    if (f == nullptr)
        die(std::string("create ") + path);
    for (const auto &l : g_plot.lines)
        std::fprintf(f, "%s\n", l.c_str());
    std::fclose(f);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--rss-selection") == 0)
        return rss_selection();
    // Only a root that bench/run marked as scratch: a build for the real
    // installation root must never create fixtures there.
    if (argc < 3 || std::strcmp(argv[1], "--root") != 0 || kRoot != argv[2] ||
        !exists(kRoot + "/" + kScratchMark)) {
        std::fprintf(stderr,
                     "kravn_bench: run through bench/run: this build's installation root %s is no "
                     "scratch root\n",
                     kRoot.c_str());
        return 2;
    }
    const char *plot_data = nullptr;
    std::string only;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--plot-data") == 0)
            plot_data = argv[i + 1];
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
    }
    auto wanted = [&](const char *group) { return only.empty() || only == group; };
    db_log_set_callback([](int, const char *, const char *, void *) {}, nullptr);
    make_dirs(kRoot);

    if (wanted("locks")) {
        bench_lock_pair();
        bench_image_open();
        bench_lock_files();
    }
    if (wanted("names"))
        bench_classifiers();
    if (wanted("lists")) {
        bench_image_lists();
        if (plot_data != nullptr)
            plot_image_list_sizes();
    }
    if (wanted("selection")) {
        bench_selection();
        bench_selection_memory(argv[0]);
        place_catalog(kListsCatalog);
    }
    print_table();
    if (plot_data != nullptr)
        write_plot_data(plot_data);
    return 0;
}
