// The grammar of image file names and the classifiers host programs use to
// recognise catalog files while they walk the catalog.
#include "zovodeviv_int.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace
{

struct ScheduleType {
    std::string_view text;
    int number;
};

// Looked up in this order; INCR and CINC share a number.
constexpr ScheduleType schedule_types[] = {
    {"FULL", 0}, {"INCR", 1}, {"CINC", 1}, {"UBAK", 2}, {"UARC", 3},
};

// Tested in this order.  Each test compares the whole tail with the whole
// suffix, so ".Zs" and ".Zl" never pass for ".Z".
constexpr std::string_view compress_suffixes[] = {".Zl", ".Z", ".Zs"};

constexpr std::string_view header_extension = ".f";

bool ends_with(const char *name, unsigned long len, std::string_view tail)
{
    return len >= tail.size() &&
           std::memcmp(name + (len - tail.size()), tail.data(), tail.size()) == 0;
}

// Cuts `text` at its last `_` and returns what followed it, or null when
// there is none.
char *split_last_field(char *text)
{
    char *sep = std::strrchr(text, '_');
    if (sep == nullptr)
        return nullptr;
    *sep = '\0';
    return sep + 1;
}

} // namespace

int cat_db_str2schedtype(const char *text)
{
    std::string_view field(text);
    for (const ScheduleType &t : schedule_types)
        if (field == t.text)
            return t.number;
    return -1;
}

unsigned long local_remove_compress_suffix(char *name, unsigned long len)
{
    for (std::string_view suffix : compress_suffixes) {
        if (ends_with(name, len, suffix)) {
            name[len - suffix.size()] = '\0';
            return suffix.size();
        }
    }
    return 0;
}

bool kv_remove_header_extension(char *name, unsigned long len)
{
    if (!ends_with(name, len, header_extension))
        return false;
    name[len - header_extension.size()] = '\0';
    return true;
}

// The fields come off from the right: the schedule type is the last field,
// or the last but one when an extra field follows it; never further left,
// so a name with two fields after its schedule type is no image name.
KvNameParse kv_parse_image_name(char *name, KvImageName *out)
{
    unsigned long len = std::strlen(name);
    len -= local_remove_compress_suffix(name, len);
    kv_remove_header_extension(name, len);

    char *extra = nullptr;
    char *schedule = split_last_field(name);
    if (schedule == nullptr)
        return KvNameParse::no_underscore;
    int type = cat_db_str2schedtype(schedule);
    if (type < 0) {
        extra = schedule;
        schedule = split_last_field(name);
        if (schedule == nullptr)
            return KvNameParse::invalid;
        type = cat_db_str2schedtype(schedule);
        if (type < 0)
            return KvNameParse::invalid;
    }
    char *timestamp = split_last_field(name);
    if (timestamp == nullptr)
        return KvNameParse::invalid;

    out->name_part = name;
    out->timestamp = timestamp;
    out->schedule = schedule;
    out->extra = extra;
    out->schedule_type = type;
    return KvNameParse::ok;
}

extern "C" int is_an_image_file(const char *name, int *timestamp)
{
    if (name == nullptr)
        return 0;
    std::size_t len = strnlen(name, KV_IMAGE_NAME_MAX + 1);
    if (len < KV_IMAGE_NAME_MIN || len > KV_IMAGE_NAME_MAX)
        return 0;
    char copy[KV_IMAGE_PATH_SIZE];
    Zp_strlcpy(copy, name, sizeof copy);
    KvImageName parsed;
    if (kv_parse_image_name(copy, &parsed) != KvNameParse::ok)
        return 0;
    // The value atoi gives (leading digits, 0 for none), spelled so that a
    // field beyond the range of int wraps in a defined way instead of
    // being undefined.
    if (timestamp != nullptr)
        *timestamp = static_cast<int>(std::strtol(parsed.timestamp, nullptr, 10));
    return 1;
}

extern "C" int is_streams_file(const char *name)
{
    constexpr std::string_view prefix = "STREAMS";
    constexpr std::string_view lock_extension = ".lck";
    if (name == nullptr || std::strncmp(name, prefix.data(), prefix.size()) != 0)
        return 0;
    return ends_with(name, std::strlen(name), lock_extension) ? 0 : 1;
}

extern "C" int is_timestamp_dir(const char *name)
{
    constexpr std::size_t digits = 10;
    if (name == nullptr || strnlen(name, digits + 1) != digits)
        return 0;
    for (std::size_t i = 0; i < digits; i++)
        if (name[i] < '0' || name[i] > '9')
            return 0;
    return 1;
}
