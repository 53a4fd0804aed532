// A plain driver for the fuzz targets where libFuzzer is not there (a
// gcc build, a cross build run under an emulator): it runs the target once
// on each input named, or on each file of each directory named, in the
// order of their names, so the corpora are checked on every machine the
// library is built for.  A target aborts on any disagreement; this driver
// fails when an input cannot be read or a directory holds none.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace
{

// The regular files of `dir`, sorted; false when it cannot be read.
bool files_of(const std::string &dir, std::vector<std::string> &out)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(path);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    out.insert(out.end(), names.begin(), names.end());
    return true;
}

bool replay(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, as libFuzzer hands it over.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // The target's set-up may move to a root of its own; it makes the
    // paths among the arguments absolute first.
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.empty() || arg[0] == '-')
            continue;
        struct stat st;
        if (stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::size_t before = inputs.size();
            if (!files_of(arg, inputs) || inputs.size() == before) {
                std::fprintf(stderr, "replay: %s: no inputs\n", arg.c_str());
                return 1;
            }
        } else {
            inputs.push_back(arg);
        }
    }
    for (const std::string &path : inputs)
        if (!replay(path)) {
            std::fprintf(stderr, "replay: %s: cannot read it\n", path.c_str());
            return 1;
        }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
