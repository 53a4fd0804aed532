// A scratch installation root for a benchmark: the sandbox build's root is
// the working directory, so this makes a fresh directory, enters it, and
// removes it with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

class ScratchRoot
{
public:
    ScratchRoot()
    {
        char templ[] = "/tmp/kravn-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr || chdir(templ) != 0)
            std::abort();
        dir_ = templ;
    }
    ~ScratchRoot()
    {
        if (chdir("/") == 0) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    ScratchRoot(const ScratchRoot &) = delete;
    ScratchRoot &operator=(const ScratchRoot &) = delete;

    // Creates an empty file (or leaves one that exists alone).
    static void touch(const std::string &path)
    {
        if (!std::ofstream(path, std::ios::app))
            std::abort();
    }

private:
    std::string dir_;
};
