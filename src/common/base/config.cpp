// The master configuration: KEY = VALUE lines, read at each lookup.
#include "catalog/catalog.h"
#include "kravnbase.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Looks up integer settings in a text file. The opaque handle points at this struct, and a lookup
// casts it back to get the path. It cuts each line at '#', splits it at the first '=', compares
// the trimmed key, and parses the kept value only after the last line.
struct MasterConfig {
    const char *path;
};

const MasterConfig master_config = {catalog::paths::master_config_file};

// Works in place; the result may point past `s`, so it must not be passed to free.
char *trim(char *s)
{
    while (isspace(static_cast<unsigned char>(*s)))
        s++;
    char *end = s + strlen(s);
    while (end > s && isspace(static_cast<unsigned char>(end[-1])))
        *--end = '\0';
    return s;
}

bool parse_int(const char *text, int *out)
{
    // strtol would turn empty text into 0 with `end` at the terminator, so "KEY =" would pass as
    // zero.
    if (*text == '\0')
        return false;
    errno = 0;
    char *end;
    long v = strtol(text, &end, 10);
    // `*end` rejects trailing text such as "12x", errno a value beyond long, and the bounds one
    // beyond int where long is wider.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Closes the stream and frees getline's buffer on every way out.
struct LineReader {
    FILE *stream;
    char *line = nullptr;
    size_t cap = 0;

    explicit LineReader(FILE *f) : stream(f) {}
    ~LineReader()
    {
        free(line);
        if (stream != nullptr)
            fclose(stream);
    }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    bool next() { return getline(&line, &cap, stream) >= 0; }
};

} // namespace

extern "C" void *get_master_config_ptr(void)
{
    // The object is const, so nothing may write through this pointer.
    return const_cast<MasterConfig *>(&master_config);
}

extern "C" int qwconfGetKeyValPairAsInt(void *config, const char *key, int *value)
{
    if (config == nullptr || key == nullptr || value == nullptr)
        return EINVAL;
    const MasterConfig *cfg = static_cast<const MasterConfig *>(config);
    LineReader reader(fopen(cfg->path, "re"));
    if (reader.stream == nullptr)
        return errno != 0 ? errno : ENOENT;

    // The last line for the key wins; an int needs far less than this.
    char last[64];
    bool found = false;
    bool fits = false;
    while (reader.next()) {
        char *hash = strchr(reader.line, '#');
        if (hash != nullptr)
            *hash = '\0';
        char *eq = strchr(reader.line, '=');
        if (eq == nullptr)
            continue;
        *eq = '\0';
        if (strcmp(trim(reader.line), key) != 0)
            continue;
        found = true;
        // Both are overwritten on each match, so "K = 5" followed by "K = x" gives EINVAL, not 5.
        fits = Zp_strlcpy(last, trim(eq + 1), sizeof last) < sizeof last;
    }
    if (!found)
        return ENOENT;
    int v;
    if (!fits || !parse_int(last, &v))
        return EINVAL;
    *value = v;
    return 0;
}
