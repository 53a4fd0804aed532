// The shared part of the benchmarks: registration, the fixtures kept in the
// scratch root, and the floors' record lock.
#include "bench.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kb
{

void die(const std::string &what)
{
    std::fprintf(stderr, "kravn_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

// ---- registration ----------------------------------------------------------------

namespace
{

// Each contender is called once, untimed, before its first repetition, to
// warm the caches and the page cache, as the first of interleaved rounds
// would otherwise pay for it alone.
bool first_call(const std::string &name)
{
    static std::set<std::string> warmed;
    return warmed.insert(name).second;
}

} // namespace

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

namespace
{

// Each selection size has a catalog directory of its own, made once and
// kept in the root: a directory that once held more entries stays larger
// and slower to read than a fresh one, so one directory grown and cut
// would not measure the smaller sizes.  The one in use is renamed into
// place as the catalog directory, and the one holding the image lists'
// fixture is put back afterwards; the root records which one is in place.
const std::string kPlaceState = kRoot + "/fixture-catalog-in-place";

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

} // namespace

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

// ---- floors ----------------------------------------------------------------------

int set_lock(int fd, short type)
{
    struct flock req {
    };
    req.l_type = type;
    req.l_whence = SEEK_SET;
    req.l_len = 1;
    return fcntl(fd, F_SETLK, &req);
}

// ---- processes ---------------------------------------------------------------------

pid_t start(const std::vector<std::string> &args, int out)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&fa, out, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0)
        die("spawn " + args[0]);
    return pid;
}

int finish(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace kb
