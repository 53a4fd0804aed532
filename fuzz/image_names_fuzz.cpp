// Image names and image paths against a second, plain reading of the same
// grammar.  Input: one byte that picks the directory structure, then the
// client name, a newline, and the image file name (no newline: the client
// name alone).  Any disagreement, or a path outside the client's
// directory, aborts.
#include "zovodeviv_int.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

size_t log_lines;

void count_line(int, const char *, const char *, void *)
{
    log_lines++;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool ends_with(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_type(std::string_view field)
{
    return field == "FULL" || field == "INCR" || field == "CINC" || field == "UBAK" ||
           field == "UARC";
}

// The grammar read the other way: split on every `_`, then find the
// schedule type among the last two fields.
struct Reference {
    bool no_underscore = false;
    bool ok = false;
    std::string timestamp;
};

Reference parse(std::string name)
{
    Reference r;
    for (std::string_view suffix : {".Zl", ".Z", ".Zs"}) {
        if (ends_with(name, suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    }
    if (ends_with(name, ".f"))
        name.resize(name.size() - 2);
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); i++) {
        if (i == name.size() || name[i] == '_') {
            fields.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    size_t n = fields.size();
    if (n == 1) {
        r.no_underscore = true;
        return r;
    }
    size_t type_at;
    if (is_type(fields[n - 1]))
        type_at = n - 1;
    else if (n >= 3 && is_type(fields[n - 2]))
        type_at = n - 2;
    else
        return r;
    if (type_at < 2)
        return r;
    r.ok = true;
    r.timestamp = fields[type_at - 1];
    return r;
}

bool leaves_directory(std::string_view name)
{
    return name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos;
}

void check_classifiers(const std::string &name)
{
    const int untouched = -12345;
    int ts = untouched;
    int got = is_an_image_file(name.c_str(), &ts);
    Reference ref = parse(name);
    bool want = name.size() >= KV_IMAGE_NAME_MIN && name.size() <= KV_IMAGE_NAME_MAX && ref.ok;
    check(got == (want ? 1 : 0));
    check(ts == (want ? std::atoi(ref.timestamp.c_str()) : untouched));

    bool streams = name.compare(0, 7, "STREAMS") == 0 && !ends_with(name, ".lck");
    check(is_streams_file(name.c_str()) == (streams ? 1 : 0));

    bool digits = name.size() == 10 && name.find_first_not_of("0123456789") == std::string::npos;
    check(is_timestamp_dir(name.c_str()) == (digits ? 1 : 0));
}

void check_path(int structure, const std::string &client, const std::string &image)
{
    g_IDIRSTRUCT.store(structure, std::memory_order_relaxed);
    log_lines = 0;
    int refused = -1;
    const char *got = kv_cat_image_path(client.c_str(), image.c_str(), &refused);
    if (client.empty() || image.empty()) {
        check(got == nullptr && refused == 0 && log_lines == 0);
        return;
    }
    check(got != nullptr);
    std::string path = got;

    // What the path must be, when there is one.
    std::string want;
    bool want_refused = false;
    bool silent = false;
    std::string dir = std::string(kv_path::images_dir) + "/" + client + "/";
    Reference ref = parse(image);
    if (structure != 1 && structure != 2) {
    } else if (leaves_directory(client) || leaves_directory(image) ||
               image.size() > KV_IMAGE_NAME_MAX) {
        want_refused = true;
    } else if (structure == 1) {
        want = dir + image;
    } else if (image.size() < KV_IMAGE_NAME_MIN) {
    } else if (ref.no_underscore) {
        silent = true;
    } else if (ref.ok) {
        want = dir + ref.timestamp.substr(0, 4) + "000000/" + image;
    }
    if (!want.empty() && want.size() > KV_IMAGE_NAME_MAX) {
        want.clear();
        want_refused = true;
    }
    if (want.empty()) {
        check(path == "NULL");
        check(refused == (want_refused ? 1 : 0));
        check(log_lines == (silent ? 0u : 1u));
        return;
    }
    check(path == want && refused == 0 && log_lines == 0);
    // The result may be shortened in place by callers; the next call must
    // not depend on it.
    std::memset(const_cast<char *>(got), 0, path.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log_set_callback(count_line, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static constexpr int structures[] = {1, 2, 2, 3};
    int structure = structures[data[0] % 4];
    // Text up to the first NUL: what a C caller can pass.
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text.resize(std::strlen(text.c_str()));
    size_t nl = text.find('\n');
    std::string client = text.substr(0, nl);
    std::string image = nl == std::string::npos ? std::string() : text.substr(nl + 1);

    check_classifiers(image.empty() ? client : image);
    check_path(structure, client, image);
    // Twice: the second call meets the client directory kept by the first.
    check_path(structure, client, image);
    return 0;
}
