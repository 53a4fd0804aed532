// The grammar of image file names and the classifiers host programs use to
// recognise catalog files while they walk the catalog.  The grammar itself
// is the catalog's (catalog/names.cpp); these are its library forms.
#include "zovodeviv_int.h"

#include <cstring>

int cat_db_str2schedtype(const char *text)
{
    return catalog::schedule_type(text, std::strlen(text));
}

unsigned long local_remove_compress_suffix(char *name, unsigned long len)
{
    std::size_t n = catalog::compress_suffix_length(name, len);
    if (n != 0)
        name[len - n] = '\0';
    return n;
}

bool kv_remove_header_extension(char *name, unsigned long len)
{
    std::size_t n = catalog::header_extension_length(name, len);
    if (n == 0)
        return false;
    name[len - n] = '\0';
    return true;
}

KvNameParse kv_parse_image_name(char *name, KvImageName *out)
{
    catalog::NameFields b;
    KvNameParse rc = catalog::scan_image_name(name, std::strlen(name), &b);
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
    return name != nullptr && catalog::is_image_file_name(name, timestamp) ? 1 : 0;
}

extern "C" int is_streams_file(const char *name)
{
    return name != nullptr && catalog::is_streams_file_name(name) ? 1 : 0;
}

extern "C" int is_timestamp_dir(const char *name)
{
    return name != nullptr && catalog::is_timestamp_dir_name(name) ? 1 : 0;
}
