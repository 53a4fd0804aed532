// Where the catalog's files lie: image directories, catstore lists and
// their entries, lock files; and the names that may not become paths.
#include "catalog.h"

#include <cstring>

namespace catalog
{

namespace
{

// Builds a text in a caller's buffer of `size` bytes.  A text that does
// not fit whole is no text: a path cut to fit would name another file.
class Text
{
public:
    // A zero-sized buffer fails from the start, because even the terminator would have no room;
    // nothing is then written through `out_`.
    Text(char *out, std::size_t size) : out_(out), size_(size)
    {
        if (size_ > 0)
            out_[0] = '\0';
        else
            ok_ = false;
    }

    // Failure is sticky: after one piece is refused, later ones are dropped even if they would
    // fit, so a chain of calls needs only one look at ok() at its end. The buffer then still holds
    // the terminated pieces before the refused one.
    Text &add(std::string_view s)
    {
        // The `>=` keeps a byte for the terminator: with size 8 and 5 characters held, 2 more fit
        // and 3 are refused.
        if (!ok_ || len_ + s.size() >= size_) {
            ok_ = false;
            return *this;
        }
        std::memcpy(out_ + len_, s.data(), s.size());
        len_ += s.size();
        out_[len_] = '\0';
        return *this;
    }

    bool ok() const { return ok_; }
    std::size_t length() const { return ok_ ? len_ : 0; }

private:
    char *out_;
    std::size_t size_;
    std::size_t len_ = 0;
    bool ok_ = true;
};

// What structure 2 keeps of an image's timestamp for its directory name.
constexpr std::size_t timestamp_dir_digits = 4;

} // namespace

// A backslash counts only in a path without any slash: for `a/b\c` the result is the slash.
const char *last_separator(const char *path)
{
    const char *sep = std::strrchr(path, '/');
    return sep != nullptr ? sep : std::strrchr(path, '\\');
}

bool is_refused_name(const char *name)
{
    std::string_view n(name);
    return n == "." || n == ".." || n.find_first_of("/\\") != std::string_view::npos;
}

bool structure_supported(int structure)
{
    return structure == 1 || structure == 2;
}

bool uses_timestamp_dirs(int structure)
{
    return structure == 2;
}

PathRule check_image_names(const char *client, const char *image_file, int structure)
{
    if (!structure_supported(structure))
        return PathRule::unsupported_structure;
    if (is_refused_name(client))
        return PathRule::refused_client;
    if (is_refused_name(image_file))
        return PathRule::refused_image;
    if (strnlen(image_file, image_name_max + 1) > image_name_max)
        return PathRule::too_long;
    return PathRule::ok;
}

bool client_dir_path(const char *client, char *out, std::size_t size)
{
    return Text(out, size).add(paths::images_dir).add("/").add(client).ok();
}

// The names are checked before `out` is touched, but a name that fails to parse is found only
// after the client's directory was written there. The buffer is a path only when the result is ok.
PathRule image_dir_path(const char *client, const char *image_file, int structure, char *out,
                        std::size_t size)
{
    PathRule rc = check_image_names(client, image_file, structure);
    if (rc != PathRule::ok)
        return rc;
    Text dir(out, size);
    dir.add(paths::images_dir).add("/").add(client);
    if (uses_timestamp_dirs(structure)) {
        std::size_t len = std::strlen(image_file);
        NameFields f;
        // `f` is read only after a parse that returned ok, so it may stay unset for a short name.
        NameParse parse =
            len < image_name_min ? NameParse::invalid : scan_image_name(image_file, len, &f);
        if (parse == NameParse::no_underscore)
            return PathRule::no_underscore;
        if (parse != NameParse::ok)
            return PathRule::invalid_name;
        // The field lies between the two separators, both left out. In `c_1234567890_FULL` they
        // are at 1 and 12, which gives 10 characters, and the directory becomes `1234000000`.
        std::string_view timestamp(image_file + f.timestamp_sep + 1,
                                   f.schedule_sep - f.timestamp_sep - 1);
        dir.add("/").add(timestamp.substr(0, timestamp_dir_digits)).add("000000");
    }
    return dir.ok() ? PathRule::ok : PathRule::too_long;
}

PathRule image_path(const char *client, const char *image_file, int structure, char *out,
                    std::size_t size)
{
    PathRule rc = image_dir_path(client, image_file, structure, out, size);
    if (rc != PathRule::ok)
        return rc;
    std::size_t len = std::strlen(out);
    // The second text starts on the terminator of the directory and gets only the bytes left. If
    // the name does not fit, `out` still holds the directory.
    return Text(out + len, size - len).add("/").add(image_file).ok() ? PathRule::ok
                                                                     : PathRule::too_long;
}

bool is_header_name(const char *name)
{
    std::size_t len = std::strlen(name);
    return header_extension_length(name, len - compress_suffix_length(name, len)) != 0;
}

// The compression suffix is dropped and the header extension put back, so a header and its
// compressed form share one list.
ListPath list_path(const char *dir, const char *image_file, char *out, std::size_t size)
{
    std::size_t len = std::strlen(image_file);
    len -= compress_suffix_length(image_file, len);
    std::size_t ext = header_extension_length(image_file, len);
    if (ext == 0)
        return ListPath::not_header;
    std::string_view base(image_file, len - ext);
    bool fits = Text(out, size)
                    .add(dir)
                    .add("/")
                    .add(catstore_dir)
                    .add("/")
                    .add(base)
                    .add(header_extension)
                    .add("-list")
                    .ok();
    return fits ? ListPath::built : ListPath::too_long;
}

// Returns 0 when the prefix does not fit, otherwise the offset at which a caller can write an
// entry's name.
std::size_t catstore_prefix(const char *dir, char *out, std::size_t size)
{
    return Text(out, size).add(dir).add("/").add(catstore_dir).add("/").length();
}

// Works backwards and changes `line`: newlines after the last separator of either kind become
// terminators, so `/a/b\n` yields `b`. The result points into `line` and lives only as long as it
// does.
const char *list_entry_name(char *line)
{
    const char *name = nullptr;
    for (std::size_t i = std::strlen(line); i-- > 0;) {
        if (line[i] == '\n') {
            line[i] = '\0';
        } else if (line[i] == '/' || line[i] == '\\') {
            name = line + i + 1;
            break;
        }
    }
    if (name == nullptr || std::strcmp(name, "..") == 0)
        return nullptr;
    return name;
}

namespace
{
// The plain name, then the compressed ones in their order.
constexpr const char *entry_suffixes[] = {"", compress_suffixes[0], compress_suffixes[1],
                                          compress_suffixes[2]};
} // namespace

EntryLookup::Suffixes EntryLookup::candidates() const
{
    // Once a compressed name was found, the range starts one further on and the plain name is no
    // longer tried.
    const char *const *first = compressed_ ? entry_suffixes + 1 : entry_suffixes;
    return {first, entry_suffixes + sizeof entry_suffixes / sizeof entry_suffixes[0]};
}

void EntryLookup::found(const char *suffix)
{
    // The switch is one way: a later empty suffix does not clear it.
    if (suffix[0] != '\0')
        compressed_ = true;
}

bool header_lock_name(char *name, std::size_t size)
{
    if (char *dot = std::strrchr(name, '.'))
        *dot = '\0';
    if (char *sep = last_separator(name)) {
        // Cutting the path here lets the next search find the separator one level up. The
        // character is saved because it may be either kind of separator.
        char saved = *sep;
        *sep = '\0';
        char *parent_sep = last_separator(name);
        if (parent_sep != nullptr && std::strcmp(parent_sep + 1, "tmp") == 0)
            // The file part moves up over the "tmp" level; it was already in
            // the buffer, so it always fits.
            std::memmove(parent_sep + 1, sep + 1, std::strlen(sep + 1) + 1);
        else
            *sep = saved;
    }
    // Appended as far as it fits, as strlcat would: the caller refuses
    // the cut name.
    std::size_t len = strnlen(name, size);
    // One byte is kept for the terminator: a name of 10 in a buffer of 14 leaves room for 3.
    // Without a terminator within `size`, nothing is written.
    std::size_t room = len < size ? size - len - 1 : 0;
    std::size_t n = room < lock_extension.size() ? room : lock_extension.size();
    if (len < size) {
        std::memcpy(name + len, lock_extension.data(), n);
        name[len + n] = '\0';
    }
    return n == lock_extension.size();
}

bool is_lock_file_name(const char *name)
{
    return ends_with(name, std::strlen(name), lock_extension);
}

bool lock_name_names_nothing(const char *lock_name)
{
    const char *sep = last_separator(lock_name);
    std::string_view last = sep != nullptr ? sep + 1 : lock_name;
    if (last.size() < lock_extension.size())
        return true;
    // The ending is taken off by length alone, without comparing it, so the caller must pass a
    // name that already carries the lock extension.
    std::string_view stem = last.substr(0, last.size() - lock_extension.size());
    return stem.empty() || stem == "." || stem == "..";
}

} // namespace catalog
