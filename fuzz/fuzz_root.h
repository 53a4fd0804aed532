// The installation root of a fuzz target.  The sandbox build's root is the
// working directory, so a target makes a fresh directory once per process,
// enters it, and removes it when the process exits (a crash leaves it for
// a look).
//
// libFuzzer reads its arguments only after LLVMFuzzerInitialize, so the
// paths among them (corpus directories, inputs, the dictionary, the
// artifact prefix) are made absolute first, and artifacts go to the
// directory the fuzzer was started in, as they would without the move.
#pragma once

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzz_root
{

inline std::string &dir()
{
    static std::string d;
    return d;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return std::remove(path);
}

inline void remove_dir()
{
    if (!dir().empty() && chdir("/") == 0)
        (void)nftw(dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// `arg` with a relative path in it made absolute from `cwd`.
inline std::string absolute_arg(const std::string &arg, const std::string &cwd)
{
    static constexpr const char *path_flags[] = {
        "-dict=", "-artifact_prefix=", "-exact_artifact_path="};
    std::size_t at = 0;
    if (!arg.empty() && arg[0] == '-') {
        at = std::string::npos;
        for (const char *flag : path_flags)
            if (arg.compare(0, std::string(flag).size(), flag) == 0)
                at = std::string(flag).size();
        if (at == std::string::npos)
            return arg;
    }
    if (at >= arg.size() || arg[at] == '/')
        return arg;
    return arg.substr(0, at) + cwd + "/" + arg.substr(at);
}

// Makes and enters the root; aborts when it cannot.
inline void enter(const char *name, int *argc, char ***argv)
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        std::abort();
    static std::vector<std::string> args;
    bool has_prefix = false;
    for (int i = 0; i < *argc; i++) {
        std::string a = (*argv)[i];
        has_prefix = has_prefix || a.compare(0, 17, "-artifact_prefix=") == 0;
        args.push_back(i == 0 ? a : absolute_arg(a, cwd));
    }
    if (!has_prefix)
        args.push_back(std::string("-artifact_prefix=") + cwd + "/");
    static std::vector<char *> ptrs;
    for (std::string &a : args)
        ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    *argc = static_cast<int>(args.size());
    *argv = ptrs.data();

    // Every run rewrites its files; on a disk file system each truncation
    // of a written file waits for its blocks, so memory is preferred.
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/";
    std::string tmpl = std::string(base) + name + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0)
        std::abort();
    dir() = tmpl;
    std::atexit(remove_dir);
}

} // namespace fuzz_root
