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

constexpr std::string_view header_extension = ".f";

// The length of the compression suffix that ends the `len` characters at
// `name`, 0 for none.  Each suffix (KV_COMPRESS_SUFFIXES, in its order) is
// compared whole with the whole tail, so ".Zs" and ".Zl" never pass for
// ".Z".
std::size_t compress_suffix_length(const char *name, std::size_t len)
{
    for (std::string_view suffix : KV_COMPRESS_SUFFIXES)
        if (kv_ends_with(name, len, suffix))
            return suffix.size();
    return 0;
}

// The length of the ".f" that ends the `len` characters at `name`, 0 for
// none.
std::size_t header_extension_length(const char *name, std::size_t len)
{
    return kv_ends_with(name, len, header_extension) ? header_extension.size() : 0;
}

// The schedule type of the field [text, text + len): its number, or -1.
int schedule_type_of(const char *text, std::size_t len)
{
    std::string_view field(text, len);
    for (const ScheduleType &t : schedule_types)
        if (field == t.text)
            return t.number;
    return -1;
}

// The position of the last `_` before `end`, or -1.
long last_underscore(const char *name, std::size_t end)
{
    for (std::size_t i = end; i-- > 0;)
        if (name[i] == '_')
            return static_cast<long>(i);
    return -1;
}

// Where the fields of an image name lie, as positions of the `_` that
// starts each one; `end` is where the name ends without its endings.
struct FieldBounds {
    std::size_t timestamp_sep;
    std::size_t schedule_sep;
    std::size_t schedule_end;
    long extra_sep; // -1: no extra field
    std::size_t end;
    int schedule_type;
};

// The grammar itself, read from the right without copying or changing the
// name: one compression suffix and ".f" off the end, then the schedule
// type as the last field, or the last but one when an extra field follows
// it; never further left, so a name with two fields after its schedule
// type is no image name.
KvNameParse scan_fields(const char *name, std::size_t len, FieldBounds *out)
{
    len -= compress_suffix_length(name, len);
    len -= header_extension_length(name, len);

    long last = last_underscore(name, len);
    if (last < 0)
        return KvNameParse::no_underscore;
    auto sep = static_cast<std::size_t>(last);
    std::size_t schedule_end = len;
    long extra = -1;
    int type = schedule_type_of(name + sep + 1, len - sep - 1);
    if (type < 0) {
        extra = last;
        schedule_end = sep;
        last = last_underscore(name, sep);
        if (last < 0)
            return KvNameParse::invalid;
        sep = static_cast<std::size_t>(last);
        type = schedule_type_of(name + sep + 1, schedule_end - sep - 1);
        if (type < 0)
            return KvNameParse::invalid;
    }
    long timestamp = last_underscore(name, sep);
    if (timestamp < 0)
        return KvNameParse::invalid;
    *out = {static_cast<std::size_t>(timestamp), sep, schedule_end, extra, len, type};
    return KvNameParse::ok;
}

} // namespace

int cat_db_str2schedtype(const char *text)
{
    return schedule_type_of(text, std::strlen(text));
}

unsigned long local_remove_compress_suffix(char *name, unsigned long len)
{
    std::size_t n = compress_suffix_length(name, len);
    if (n != 0)
        name[len - n] = '\0';
    return n;
}

bool kv_remove_header_extension(char *name, unsigned long len)
{
    std::size_t n = header_extension_length(name, len);
    if (n == 0)
        return false;
    name[len - n] = '\0';
    return true;
}

KvNameParse kv_parse_image_name(char *name, KvImageName *out)
{
    FieldBounds b;
    KvNameParse rc = scan_fields(name, std::strlen(name), &b);
    if (rc != KvNameParse::ok)
        return rc;
    name[b.end] = '\0';
    name[b.schedule_sep] = '\0';
    name[b.timestamp_sep] = '\0';
    out->extra = nullptr;
    if (b.extra_sep >= 0) {
        name[b.extra_sep] = '\0';
        out->extra = name + b.extra_sep + 1;
    }
    out->name_part = name;
    out->timestamp = name + b.timestamp_sep + 1;
    out->schedule = name + b.schedule_sep + 1;
    out->schedule_type = b.schedule_type;
    return KvNameParse::ok;
}

extern "C" int is_an_image_file(const char *name, int *timestamp)
{
    if (name == nullptr)
        return 0;
    std::size_t len = strnlen(name, KV_IMAGE_NAME_MAX + 1);
    if (len < KV_IMAGE_NAME_MIN || len > KV_IMAGE_NAME_MAX)
        return 0;
    FieldBounds b;
    if (scan_fields(name, len, &b) != KvNameParse::ok)
        return 0;
    // The value atoi gives (leading digits, 0 for none), spelled so that a
    // field beyond the range of int wraps in a defined way instead of
    // being undefined.  The field needs no copy of its own: the `_` after
    // it ends the digits.
    if (timestamp != nullptr)
        *timestamp = static_cast<int>(std::strtol(name + b.timestamp_sep + 1, nullptr, 10));
    return 1;
}

extern "C" int is_streams_file(const char *name)
{
    constexpr std::string_view prefix = "STREAMS";
    constexpr std::string_view lock_extension = ".lck";
    if (name == nullptr || std::strncmp(name, prefix.data(), prefix.size()) != 0)
        return 0;
    return kv_ends_with(name, std::strlen(name), lock_extension) ? 0 : 1;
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
