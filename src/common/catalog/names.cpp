// The grammar of image file names and the classifiers of catalog file names.
#include "catalog.h"

#include <cstdlib>
#include <cstring>

namespace catalog
{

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

// The position of the last `_` before `end`, or -1.
long last_underscore(const char *name, std::size_t end)
{
    for (std::size_t i = end; i-- > 0;)
        if (name[i] == '_')
            return static_cast<long>(i);
    return -1;
}

// The value atoi gives the timestamp field (leading digits, 0 for none),
// spelled so that a field beyond the range of int wraps in a defined way
// instead of being undefined: strtol's value, cast.  A field of up to 18
// plain digits (every real timestamp) cannot overflow and is read here;
// anything else goes to strtol.
int timestamp_value(const char *field)
{
    constexpr int fast_digits = 18;
    long value = 0;
    for (int i = 0; i < fast_digits; i++) {
        auto digit = static_cast<unsigned>(field[i]) - '0';
        if (digit > 9)
            return i == 0 ? static_cast<int>(std::strtol(field, nullptr, 10))
                          : static_cast<int>(value);
        value = value * 10 + static_cast<long>(digit);
    }
    return static_cast<int>(std::strtol(field, nullptr, 10));
}

} // namespace

std::size_t compress_suffix_length(const char *name, std::size_t len)
{
    for (std::string_view suffix : compress_suffixes)
        if (ends_with(name, len, suffix))
            return suffix.size();
    return 0;
}

std::size_t header_extension_length(const char *name, std::size_t len)
{
    return ends_with(name, len, header_extension) ? header_extension.size() : 0;
}

int schedule_type(const char *text, std::size_t len)
{
    std::string_view field(text, len);
    for (const ScheduleType &t : schedule_types)
        if (field == t.text)
            return t.number;
    return -1;
}

// Never further left than the last but one field: a name with two fields
// after its schedule type is no image name.
NameParse scan_image_name(const char *name, std::size_t len, NameFields *out)
{
    len -= compress_suffix_length(name, len);
    len -= header_extension_length(name, len);

    long last = last_underscore(name, len);
    if (last < 0)
        return NameParse::no_underscore;
    auto sep = static_cast<std::size_t>(last);
    std::size_t schedule_end = len;
    long extra = -1;
    int type = schedule_type(name + sep + 1, len - sep - 1);
    if (type < 0) {
        extra = last;
        schedule_end = sep;
        last = last_underscore(name, sep);
        if (last < 0)
            return NameParse::invalid;
        sep = static_cast<std::size_t>(last);
        type = schedule_type(name + sep + 1, schedule_end - sep - 1);
        if (type < 0)
            return NameParse::invalid;
    }
    long timestamp = last_underscore(name, sep);
    if (timestamp < 0)
        return NameParse::invalid;
    *out = {static_cast<std::size_t>(timestamp), sep, schedule_end, extra, len, type};
    return NameParse::ok;
}

bool is_image_file_name(const char *name, int *timestamp)
{
    std::size_t len = strnlen(name, image_name_max + 1);
    if (len < image_name_min || len > image_name_max)
        return false;
    NameFields f;
    if (scan_image_name(name, len, &f) != NameParse::ok)
        return false;
    // The `_` after the field ends its digits.
    if (timestamp != nullptr)
        *timestamp = timestamp_value(name + f.timestamp_sep + 1);
    return true;
}

bool is_streams_file_name(const char *name)
{
    constexpr std::string_view prefix = "STREAMS";
    return std::strncmp(name, prefix.data(), prefix.size()) == 0 && !is_lock_file_name(name);
}

bool is_timestamp_dir_name(const char *name)
{
    constexpr std::size_t digits = 10;
    if (strnlen(name, digits + 1) != digits)
        return false;
    for (std::size_t i = 0; i < digits; i++)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

} // namespace catalog
