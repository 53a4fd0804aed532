// The library against the floor of the system calls it makes and against
// the tools a user would pick instead, and the operator's tool as a
// process, on Google Benchmark.
//
// It runs against the production shared library and the kravncat built
// with it, for a scratch installation root (KRAVN_BENCH_ROOT, the
// library's own KRAVN_ROOT), and creates its fixtures there, once, and
// keeps them.  Each floor is the same sequence of system calls written out
// by hand; each peer is another way to get the same answer.  Every
// contender is a benchmark of its own with a fixed batch of calls per
// repetition; bench/run has the repetitions interleaved at random
// (--benchmark_enable_random_interleaving=true), so that a slow stretch of
// the machine touches all contenders alike, and takes the median of the
// repetitions.  Ratios are the figures: absolute times are for
// information.  The counter "per" is how many entries one call handles.
//
// Usage: kravn_bench --root DIR [--plot-sizes] [Google Benchmark flags]
//        (benchmark names are GROUP/CASE/SIZE/CONTENDER; GROUP: locks,
//        names, lists, selection or tool)
//        kravn_bench --rss-selection  (internal: one selection, then its
//                                      peak memory and live list in bytes)
//        kravn_bench --measure PROGRAM ARGS...  (internal: one run of a
//                                      program, its status, peak and time)
#include "zovodeviv.h"

#include <benchmark/benchmark.h>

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
#include <set>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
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

// ---- registration ----------------------------------------------------------------

using Op = std::function<void()>;
using Setup = std::function<void()>;

// Each contender is called once, untimed, before its first repetition, to
// warm the caches and the page cache, as the first of interleaved rounds
// would otherwise pay for it alone.
bool first_call(const std::string &name)
{
    static std::set<std::string> warmed;
    return warmed.insert(name).second;
}

// Registers one contender: `rounds` repetitions of `batch` calls of `op`,
// each handling `per` entries; `setup` (untimed) makes or places the
// fixture the op needs before each repetition, since other contenders'
// repetitions run in between.
void contender(const std::string &name, const Setup &setup, const Op &op, int rounds, int batch,
               double per)
{
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State &state) {
                                     setup();
                                     if (first_call(name))
                                         op();
                                     for (auto _ : state)
                                         op();
                                     state.counters["per"] = per;
                                 })
        ->Iterations(batch)
        ->Repetitions(rounds)
        ->UseRealTime()
        ->Unit(benchmark::kNanosecond);
}

void nothing() {}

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

int set_lock(int fd, short type)
{
    struct flock req {
    };
    req.l_type = type;
    req.l_whence = SEEK_SET;
    req.l_len = 1;
    return fcntl(fd, F_SETLK, &req);
}

// The file both contenders lock, opened once for the process.
struct PairFile {
    FILE *file;
    CatLock lock;
};

PairFile &pair_file()
{
    static PairFile *held = [] {
        const std::string path = kRoot + "/lockpair";
        touch(path);
        FILE *f = std::fopen(path.c_str(), "r+e");
        if (f == nullptr)
            die("open " + path);
        return new PairFile{f, CatLock{f, false, nullptr}};
    }();
    return *held;
}

void register_lock_pair()
{
    Op lib = [] {
        CatLock *lock = &pair_file().lock;
        db_Imglock(lock, CATIMG_LOCK_WRITE, 0, 1, 0);
        db_ImgUnlock(lock, 0);
    };
    Op raw = [] {
        int fd = fileno(pair_file().file);
        set_lock(fd, F_WRLCK);
        set_lock(fd, F_UNLCK);
    };
    contender("locks/pair/1/library", nothing, lib, 61, 10000, 1);
    contender("locks/pair/1/floor", nothing, raw, 61, 10000, 1);
}

// ---- image open ----------------------------------------------------------------------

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

const std::string kOpenDir = kRoot + "/opendir";
const std::string kOpenImage = kOpenDir + "/pol_1234567890_FULL";
const std::string kOpenLck = kOpenDir + "/.lck";

void make_open_image()
{
    if (!exists(kOpenImage)) {
        make_dirs(kOpenDir);
        touch(kOpenImage);
    }
}

void register_image_open()
{
    for (bool write : {false, true}) {
        int type = write ? CATIMG_LOCK_WRITE : CATIMG_LOCK_READ;
        Op lib = [type] {
            int st = 0;
            FILE *f = db_OpenImgWithLockByPath(kOpenImage.c_str(), type, 0, &st);
            if (f == nullptr)
                die("db_OpenImgWithLockByPath");
            db_CloseImgUnlock(f);
        };
        Op floor = [write] { open_by_hand(kOpenLck, kOpenImage, write, true); };
        Op kept = [write] { open_by_hand(kOpenLck, kOpenImage, write, false); };
        const std::string c = write ? "locks/open_write/1/" : "locks/open_read/1/";
        contender(c + "library", make_open_image, lib, 61, 700, 1);
        contender(c + "floor", make_open_image, floor, 61, 700, 1);
        contender(c + "peer", make_open_image, kept, 61, 700, 1);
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

const std::string kLockFileDir = kRoot + "/lockfiles";

void make_lock_file_dir()
{
    make_dirs(kLockFileDir);
}

void register_lock_files()
{
    const std::string path = kLockFileDir + "/img_1.lck";
    for (bool remove : {false, true}) {
        Op lib = [path, remove] {
            CatLock *l = lock_file_by_path(path.c_str(), CATIMG_LOCK_WRITE, 1, 0, remove);
            if (l == nullptr)
                die("lock_file_by_path");
            unlock_image(l);
        };
        Op floor = [path, remove] { lock_file_by_hand(path, remove); };
        Op flock_peer = [path, remove] {
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            flock(fd, LOCK_EX | LOCK_NB);
            if (remove)
                unlink(path.c_str());
            close(fd);
        };
        const std::string c = remove ? "locks/lockfile_removed/1/" : "locks/lockfile_kept/1/";
        contender(c + "library", make_lock_file_dir, lib, 61, 350, 1);
        contender(c + "floor", make_lock_file_dir, floor, 61, 350, 1);
        contender(c + "flock", make_lock_file_dir, flock_peer, 61, 350, 1);
#ifdef KRAVN_HAVE_LIBLOCKFILE
        const std::string lockname = kLockFileDir + "/img_2.lock";
        Op lockfile_peer = [lockname] {
            if (lockfile_create(lockname.c_str(), 0, 0) != L_SUCCESS)
                die("lockfile_create");
            lockfile_remove(lockname.c_str());
        };
        contender(c + "liblockfile", make_lock_file_dir, lockfile_peer, 61, 350, 1);
#endif
    }
}

// ---- the selection walk -----------------------------------------------------------------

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

void register_selection()
{
    for (long n : kSelectionSizes) {
        Setup place = [n] { place_selection_catalog(n); };
        int rounds = n >= 1000000 ? 3 : n >= 100000 ? 5 : 11;
        const std::string c = "selection/start_backup/" + std::to_string(n) + "/";
        const double per = static_cast<double>(n);
        contender(
            c + "library", place, [] { run_selection(); }, rounds, 1, per);
        contender(
            c + "floor", place, [] { readdir_access_floor(); }, rounds, 1, per);
        contender(
            c + "find", place,
            [] {
                run_quiet({"find", kCatalog, "-maxdepth", "1"});
            },
            rounds, 1, per);
    }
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

// The selection's peak memory at 1M entries against the list it keeps,
// measured in a fresh process so that no earlier heap is reused; the
// figures are the counters peak_bytes and live_bytes.
void register_selection_memory(const std::string &self)
{
    benchmark::RegisterBenchmark("selection/peak_rss/1000000/library",
                                 [self](benchmark::State &state) {
                                     place_selection_catalog(1000000);
                                     double peak = 0, live = 0;
                                     for (auto _ : state) {
                                         std::string cmd = self + " --rss-selection";
                                         FILE *p = popen(cmd.c_str(), "re");
                                         if (p == nullptr)
                                             die("popen");
                                         if (std::fscanf(p, "%lf %lf", &peak, &live) != 2)
                                             die("rss child");
                                         pclose(p);
                                     }
                                     state.counters["peak_bytes"] = peak;
                                     state.counters["live_bytes"] = live;
                                 })
        ->Iterations(1)
        ->Repetitions(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// ---- image lists -------------------------------------------------------------------------

// The floor: the list file read line by line and each entry's absolute
// path tested twice (found, then tested again when it is added).
void list_floor(const std::string &list_path, const char *suffix)
{
    FILE *f = std::fopen(list_path.c_str(), "re");
    if (f == nullptr)
        die("open " + list_path);
    char line[1024];
    char path[PATH_MAX];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        const char *name = std::strrchr(line, '/');
        name = name != nullptr ? name + 1 : line;
        std::snprintf(path, sizeof path, "%s/%s%s", kCatstore.c_str(), name, suffix);
        if (access(path, F_OK) == 0)
            (void)access(path, F_OK);
    }
    std::fclose(f);
}

void image_list(const std::string &image)
{
    backup_list *list = nullptr;
    int st = 0;
    db_img_lock_handle *h = db_getImgBackupList("c1", image.c_str(), &list, &st);
    if (h == nullptr)
        die("db_getImgBackupList status " + std::to_string(st));
    db_freeImgBackupList(h);
}

void register_image_lists()
{
    for (bool compressed : {false, true}) {
        const std::string image = list_image(compressed);
        const std::string list_path = kCatstore + "/" + image + "-list";
        const char *suffix = compressed ? ".Zl" : "";
        const std::string c = std::string(compressed ? "lists/compressed/" : "lists/plain/") +
                              std::to_string(kListEntries) + "/";
        const double per = static_cast<double>(kListEntries);
        contender(
            c + "library", make_image_lists, [image] { image_list(image); }, 15, 1, per);
        contender(
            c + "floor", make_image_lists, [list_path, suffix] { list_floor(list_path, suffix); },
            15, 1, per);
    }
}

// The per-entry cost of the image list at smaller sizes, for the chart:
// lists of the first n lines of the plain list.
void make_short_list(const std::string &image, long n)
{
    make_image_lists();
    if (exists(kImageDir + "/" + image))
        return;
    std::string list_path = kCatstore + "/" + image + "-list";
    FILE *f = std::fopen(list_path.c_str(), "we");
    if (f == nullptr)
        die("create " + list_path);
    for (long i = 0; i < n; i++)
        std::fprintf(f, "/var/backup/source/dir/frag_%ld\n", i);
    std::fclose(f);
    touch(kImageDir + "/" + image);
}

void register_image_list_sizes()
{
    for (long n : {10000L, 30000L}) {
        const std::string image = "pol_12345" + std::to_string(10000 + n / 10000) + "_FULL.f";
        const std::string list_path = kCatstore + "/" + image + "-list";
        Setup make = [image, n] { make_short_list(image, n); };
        const std::string c = "lists/plain/" + std::to_string(n) + "/";
        const double per = static_cast<double>(n);
        contender(
            c + "library", make, [image] { image_list(image); }, 7, 1, per);
        contender(
            c + "floor", make, [list_path] { list_floor(list_path, ""); }, 7, 1, per);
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

void register_classifiers()
{
    static const std::regex re(
        "^.*_([0-9]+)_(FULL|INCR|CINC|UBAK|UARC)(_[^_]*)?(\\.f)?(\\.Zl|\\.Z|\\.Zs)?$",
        std::regex::optimize);
    static volatile int sink = 0;
    const double per = static_cast<double>(sizeof kNames / sizeof kNames[0]);
    Op lib = [] {
        for (const char *n : kNames) {
            int ts = 0;
            sink = sink + is_an_image_file(n, &ts);
        }
    };
    Op scanner = [] {
        for (const char *n : kNames) {
            int ts = 0;
            sink = sink + scan_image_name(n, &ts);
        }
    };
    Op regex = [] {
        for (const char *n : kNames) {
            std::cmatch m;
            if (std::regex_match(n, m, re))
                sink = sink + std::atoi(m[1].first);
        }
    };
    contender("names/is_an_image_file/1/library", nothing, lib, 61, 700, per);
    contender("names/is_an_image_file/1/floor", nothing, scanner, 61, 700, per);
    contender("names/is_an_image_file/1/regex", nothing, regex, 61, 700, per);
}

// ---- the tool ------------------------------------------------------------------------------

// A catalog of n images for verify: four clients in structure 2, every
// tenth header with a catstore list file naming one compressed entry.
void make_verify_entry(const std::string &db, long i)
{
    const std::string client = "c" + std::to_string(i % 4);
    const std::string ts = std::to_string(1200000000L + i * 97);
    const std::string stem = "pol_" + ts + "_FULL";
    const std::string dir = db + "/images/" + client + "/" + ts.substr(0, 4) + "000000";
    make_dirs(dir);
    FILE *h = std::fopen((dir + "/" + stem + ".f").c_str(), "we");
    if (h == nullptr)
        die("create " + dir + "/" + stem + ".f");
    std::fprintf(h, "header %ld\n", i);
    std::fclose(h);
    if (i % 10 != 0)
        return;
    const std::string cs = dir + "/catstore";
    make_dirs(cs);
    FILE *list = std::fopen((cs + "/" + stem + ".f-list").c_str(), "we");
    if (list == nullptr)
        die("create " + cs + "/" + stem + ".f-list");
    std::fprintf(list, "/catstore/%s_files\n", stem.c_str());
    std::fclose(list);
    FILE *z = std::fopen((cs + "/" + stem + "_files.Z").c_str(), "we");
    if (z == nullptr)
        die("create " + cs + "/" + stem + "_files.Z");
    std::fprintf(z, "files\n");
    std::fclose(z);
}

// Makes the verify catalog of n images (once) and puts it in place.
void place_verify_catalog(long n)
{
    const std::string name = "catalog-verify-" + std::to_string(n);
    const std::string done = kRoot + "/fixture-" + name;
    if (!exists(done)) {
        place_catalog(kListsCatalog);
        const std::string dir = kRoot + "/" + name;
        make_dirs(dir);
        FILE *f = std::fopen((dir + "/IDIRSTRUCT").c_str(), "we");
        if (f == nullptr)
            die("create " + dir + "/IDIRSTRUCT");
        std::fprintf(f, "2\n");
        std::fclose(f);
        for (long i = 0; i < n; i++)
            make_verify_entry(dir, i);
        touch(done);
    }
    place_catalog(name);
}

double now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// kravn_bench --measure PROGRAM ARGS... (internal): runs the program with
// its output thrown away and prints its exit status (-1: it did not exit),
// its peak resident size in KiB and its wall time in nanoseconds.  A
// process's peak counts the memory it came from: the kernel keeps the
// largest resident size across exec, and a child forked or spawned by the
// benchmark itself would start from the benchmark's own, hundreds of
// megabytes after a million-entry selection.  This process is fresh and
// small, as a shell would be.
int measure(char **argv)
{
    double t0 = now_ns();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {
    };
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 1;
    double t1 = now_ns();
    std::printf("%d %ld %.0f\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss,
                t1 - t0);
    return 0;
}

struct Measured {
    int status;
    long peak_kib;
    double ns;
};

// Runs `argv` through a fresh `kravn_bench --measure` (see measure()).
Measured measured_run(const std::string &self, const std::vector<std::string> &args)
{
    std::vector<std::string> all = {self, "--measure"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (const auto &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        die("spawn " + self);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE *f = fdopen(out[0], "re");
    Measured m{-1, 0, 0};
    if (f == nullptr || std::fscanf(f, "%d %ld %lf", &m.status, &m.peak_kib, &m.ns) != 3)
        m.status = -1;
    if (f != nullptr)
        std::fclose(f);
    int status = 0;
    waitpid(pid, &status, 0);
    return m;
}

// One run of the tool per iteration, as a process, its output thrown
// away: its wall time, and its peak resident size as the counter peak_KiB.
void tool_case(const std::string &self, const std::string &name, const Setup &setup,
               const std::vector<std::string> &args, int rounds)
{
    std::vector<std::string> argv = {KRAVN_BENCH_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State &state) {
                                     setup();
                                     long peak = 0;
                                     for (auto _ : state) {
                                         Measured m = measured_run(self, argv);
                                         if (m.status != 0) {
                                             state.SkipWithError("the tool failed");
                                             break;
                                         }
                                         state.SetIterationTime(m.ns / 1e9);
                                         peak = std::max(peak, m.peak_kib);
                                     }
                                     state.counters["peak_KiB"] = static_cast<double>(peak);
                                 })
        ->Iterations(1)
        ->Repetitions(rounds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

void register_tool(const std::string &self)
{
    const std::pair<const char *, const char *> forms[] = {
        {"text", nullptr}, {"null", "-0"}, {"json", "--json"}};
    for (long n : {10000L, 100000L}) {
        Setup place = [n] { place_selection_catalog(n); };
        for (const auto &form : forms) {
            std::vector<std::string> args = {"start-backup"};
            if (form.second != nullptr)
                args.emplace_back(form.second);
            tool_case(self,
                      "tool/start_backup_" + std::string(form.first) + "/" + std::to_string(n) +
                          "/kravncat",
                      place, args, 5);
        }
    }
    for (long n : {1000L, 10000L, 100000L}) {
        Setup place = [n] { place_verify_catalog(n); };
        tool_case(self, "tool/verify/" + std::to_string(n) + "/kravncat", place, {"verify"},
                  n >= 100000 ? 3 : 5);
    }
}

std::string self_path()
{
    char buf[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (len < 0)
        die("readlink /proc/self/exe");
    return std::string(buf, static_cast<std::size_t>(len));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--rss-selection") == 0)
        return rss_selection();
    if (argc > 2 && std::strcmp(argv[1], "--measure") == 0)
        return measure(argv + 2);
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
    bool plot_sizes = false;
    std::vector<char *> rest = {argv[0]};
    for (int i = 3; i < argc; i++) {
        if (std::strcmp(argv[i], "--plot-sizes") == 0)
            plot_sizes = true;
        else
            rest.push_back(argv[i]);
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data()))
        return 2;
    db_log_set_callback([](int, const char *, const char *, void *) {}, nullptr);
    make_dirs(kRoot);

    register_lock_pair();
    register_image_open();
    register_lock_files();
    register_classifiers();
    register_image_lists();
    if (plot_sizes)
        register_image_list_sizes();
    register_selection();
    const std::string self = self_path();
    register_selection_memory(self);
    register_tool(self);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The image lists' catalog goes back in place, as a later run of one
    // group expects to find the root.
    if (exists(kCatalog))
        place_catalog(kListsCatalog);
    return 0;
}
