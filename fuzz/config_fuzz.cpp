// The two readers of installation files that hold numbers: the master
// configuration and the image directory structure file.  The input is
// written whole as both files of a sandbox installation; each lookup's
// status and value, the lock retry policy taken from the configuration,
// and the structure number must equal a second, plain reading of the same
// bytes written here.  Any disagreement aborts.
#include "fuzz_root.h"
#include "zovodeviv_int.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

constexpr const char *kKeys[] = {"IMAGE_LOCK_TRY_COUNT", "IMAGE_LOCK_TRY_DELAY", "K"};
constexpr char kConfigFile[] = "quillmere/master.conf";
constexpr char kStructureFile[] = "quillmere/db/IDIRSTRUCT";

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void write_file(const char *path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path, "w");
    check(f != nullptr);
    check(std::fwrite(data, 1, size, f) == size);
    check(std::fclose(f) == 0);
}

// White space as the C locale has it.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// A decimal int, the whole text: an optional sign and at least one digit.
bool whole_int(std::string_view s, int *out)
{
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        if (v > 1LL + INT_MAX)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

struct Lookup {
    int rc;
    int value;
};

// The configuration read the plain way: lines end at a newline (the last
// may have none) and, as C text, at a NUL; '#' starts a comment; the first
// '=' parts key from value, both trimmed; the last line for the key wins,
// and its value must be a whole int of at most 63 characters.
Lookup reference_lookup(std::string_view file, std::string_view key)
{
    bool found = false;
    std::string_view last;
    while (!file.empty()) {
        std::size_t nl = file.find('\n');
        std::string_view line = file.substr(0, nl);
        file.remove_prefix(nl == std::string_view::npos ? file.size() : nl + 1);
        line = line.substr(0, line.find('\0'));
        line = line.substr(0, line.find('#'));
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != key)
            continue;
        found = true;
        last = trimmed(line.substr(eq + 1));
    }
    if (!found)
        return {ENOENT, 0};
    int v = 0;
    if (last.size() > 63 || !whole_int(last, &v))
        return {EINVAL, 0};
    return {0, v};
}

// The structure file read the plain way: white space, then a decimal int
// that fits; anything else leaves the number as it was.
int reference_structure(std::string_view file, int before)
{
    std::size_t i = 0;
    while (i < file.size() && is_space(file[i]))
        i++;
    std::size_t start = i;
    if (i < file.size() && (file[i] == '-' || file[i] == '+'))
        i++;
    while (i < file.size() && file[i] >= '0' && file[i] <= '9')
        i++;
    int v = before;
    return whole_int(file.substr(start, i - start), &v) ? v : before;
}

void check_lookups(std::string_view file)
{
    for (const char *key : kKeys) {
        const int untouched = -424242;
        int value = untouched;
        int rc = qwconfGetKeyValPairAsInt(get_master_config_ptr(), key, &value);
        Lookup want = reference_lookup(file, key);
        if (rc != want.rc || (rc == 0 && value != want.value))
            std::fprintf(stderr, "config_fuzz: %s gave %d (value %d), expected %d (value %d)\n",
                         key, rc, value, want.rc, want.value);
        check(rc == want.rc);
        check(value == (want.rc == 0 ? want.value : untouched));
    }
}

// Every lock that asks for the configured policy reads the file afresh
// here: the clock below moves past the cache's lifetime at every call.
void check_policy(std::string_view file)
{
    int attempts = -1;
    int delay = -1;
    get_image_lock_values(&attempts, &delay);
    Lookup count = reference_lookup(file, "IMAGE_LOCK_TRY_COUNT");
    Lookup pause = reference_lookup(file, "IMAGE_LOCK_TRY_DELAY");
    check(attempts == (count.rc == 0 && count.value >= 0 ? count.value : 600));
    check(delay == (pause.rc == 0 && pause.value >= 0 ? pause.value : 1));
    check(attempts >= 0 && delay >= 0);
}

void check_structure(std::string_view file, uint8_t seed)
{
    const int before = seed % 4;
    g_IDIRSTRUCT.store(before, std::memory_order_relaxed);
    const int got = get_IDIRSTRUCT_val();
    const int want = reference_structure(file, before);
    if (got != want)
        std::fprintf(stderr, "config_fuzz: structure %d, expected %d\n", got, want);
    check(got == want);
}

void discard_line(int, const char *, const char *, void *) {}

} // namespace

// The library's clock: each call is 301 seconds after the one before, so
// that the retry policy cache never serves a value read from an earlier
// input.
extern "C" time_t time(time_t *out)
{
    static time_t now = 1000000000;
    now += 301;
    if (out != nullptr)
        *out = now;
    return now;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_root::enter("config_fuzz", argc, argv);
    int err = 0;
    check(mkdirpath("quillmere/db", 0755, &err) == 0);
    log_set_callback(discard_line, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view file(reinterpret_cast<const char *>(data), size);
    write_file(kConfigFile, data, size);
    write_file(kStructureFile, data, size);
    check_lookups(file);
    check_policy(file);
    check_structure(file, size != 0 ? data[0] : 0);
    return 0;
}
