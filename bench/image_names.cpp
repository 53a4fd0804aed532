// The image name classifier against a scanner that copies nothing and
// against a regular expression.
#include "bench.h"

#include "zovodeviv.h"

#include <cstdlib>
#include <cstring>
#include <regex>

namespace kb
{

namespace
{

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

} // namespace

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

} // namespace kb
