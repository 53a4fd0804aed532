// What every benchmark file shares: the scratch root and its fixed paths,
// the registration of a contender, the fixtures kept in the root, and the
// floor's one-byte record lock.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kb
{

inline const std::string kRoot = KRAVN_BENCH_ROOT;
constexpr char kScratchMark[] = ".kravn-bench-scratch";
inline const std::string kCatalog = kRoot + "/quillmere/db";
// The catalog the image lists use; it is the one in place between runs.
constexpr char kListsCatalog[] = "catalog-lists";

[[noreturn]] void die(const std::string &what);

// ---- registration ----------------------------------------------------------------

using Op = std::function<void()>;
using Setup = std::function<void()>;

// Registers one contender: `rounds` repetitions of `batch` calls of `op`,
// each handling `per` entries; `setup` (untimed) makes or places the
// fixture the op needs before each repetition, since other contenders'
// repetitions run in between.
void contender(const std::string &name, const Setup &setup, const Op &op, int rounds, int batch,
               double per);

void nothing();

// ---- fixtures --------------------------------------------------------------------

void make_dirs(const std::string &path);
void touch(const std::string &path);
bool exists(const std::string &path);

// Renames the catalog `name` (kept in the root) into place.
void place_catalog(const std::string &name);

// Makes the selection's catalog of `n` entries (once) and puts it in place.
void place_selection_catalog(long n);

// Makes the verify catalog of n images (once) and puts it in place: four
// clients in structure 2, every tenth header with a catstore list file
// naming one compressed entry.
void place_verify_catalog(long n);

// ---- processes -----------------------------------------------------------------

// Starts `args` (looked up in PATH) with its standard output on `out`, or
// on /dev/null for -1; dies when it cannot be started.
pid_t start(const std::vector<std::string> &args, int out);
// Waits for `pid`; its exit status, -1 when a signal ended it.
int finish(pid_t pid);

// ---- floors ----------------------------------------------------------------------

// fcntl(F_SETLK) of byte 0 to `type` (F_RDLCK, F_WRLCK or F_UNLCK).
int set_lock(int fd, short type);

// ---- the groups, one file each ---------------------------------------------------

void register_lock_pair();   // lock_engine.cpp
void register_image_open();  // image_open.cpp
void register_lock_files();  // lock_files.cpp
void register_classifiers(); // image_names.cpp
void register_image_lists(); // image_lists.cpp
void register_image_list_sizes();
void register_selection(); // backup_selection.cpp
void register_selection_memory(const std::string &self);
int rss_selection();
void register_tool(const std::string &self); // kravncat.cpp
// One run of `args` after the tool (after `runner`, such as setpriv or
// sh -c) per iteration, as a fresh process, its output thrown away: its
// wall time, and its peak resident size as the counter peak_KiB.
void tool_case(const std::string &self, const std::string &name, const Setup &setup,
               const std::vector<std::string> &args, int rounds,
               const std::vector<std::string> &runner = {});
void register_archive(const std::string &self); // archive.cpp
void register_lock_job();                       // lock_job.cpp
int measure(char **argv);

} // namespace kb
