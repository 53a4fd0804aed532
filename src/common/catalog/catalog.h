// The catalog's rules: where the installation keeps its files, how image
// file names are read, where an image lies in the images directory, which
// names are refused, where an image header keeps its catstore list and
// under which names the list's entries are stored, and the names of lock
// files.  The library and kravncat both ask these functions, so that no
// rule is written twice and the tool names, locks and refuses exactly what
// the library does.
//
// Stateless and free of the C++ runtime (no exceptions, no allocation, no
// std::string): every function works on the caller's text and writes only
// into the caller's buffers.  Nothing here touches the file system; the
// fixed paths only name it.  Internal: the shared libraries link this with
// hidden visibility and export none of it.
//
// A walk of the images directory: a client's directory is
// client_dir_path(); in structure 1 its image files lie in it, in
// structure 2 in its timestamp directories (is_timestamp_dir_name), one
// per image_dir_path().  is_image_file_name() and is_streams_file_name()
// tell image files from the rest; for a header, list_path() names its
// catstore list, list_entry_name() the entry of each list line and
// EntryLookup the names each entry is stored under.
#ifndef KRAVN_CATALOG_H
#define KRAVN_CATALOG_H

#include <cstddef>
#include <string_view>

namespace catalog
{

// ---- fixed paths -------------------------------------------------------------------
//
// Built from the installation root in one translation unit (root.cpp),
// compiled once for each root: the installed libraries' KRAVN_ROOT and the
// test builds' working directory.
namespace paths
{
extern const char root[];
extern const char catalog_dir[];            // ROOT/quillmere/db
extern const char images_dir[];             // ROOT/quillmere/db/images
extern const char error_dir[];              // ROOT/quillmere/db/error
extern const char restart_dir[];            // ROOT/quillmere/db/jobs/restart_alt
extern const char idirstruct_file[];        // ROOT/quillmere/db/IDIRSTRUCT
extern const char master_config_file[];     // ROOT/quillmere/master.conf
extern const char bin_dir[];                // ROOT/quillmere/bin
extern const char vault_sessions_dir[];     // ROOT/quillmere/vault/sessions
extern const char var_dir[];                // ROOT/var
extern const char global_dir[];             // ROOT/var/global
extern const char tmp_dir[];                // ROOT/tmp
extern const char config_parameters_file[]; // ROOT/tmp/config_parameters
extern const char vm_conf_file[];           // ROOT/volmgr/vm.conf
} // namespace paths

// Image, lock and catstore paths: at most 1024 characters and the terminator.
inline constexpr std::size_t path_size = 1025;

// ---- text ----------------------------------------------------------------------------
//
// Catalog paths are written with "/"; a path that came from a host which
// writes "\" is cut at that separator only when it holds no "/" at all.

// The last "/" of `path`, else its last "\", else null.
const char *last_separator(const char *path);
inline char *last_separator(char *path)
{
    return const_cast<char *>(last_separator(static_cast<const char *>(path)));
}

// True when the `len` characters at `text` end with `tail`; the empty tail
// ends every text.  Inline: the name classifier calls it per suffix.
inline bool ends_with(const char *text, std::size_t len, std::string_view tail)
{
    return len >= tail.size() && std::string_view(text + (len - tail.size()), tail.size()) == tail;
}

// ---- image file names ------------------------------------------------------------------
//
// Read from the right: an optional compression suffix, an optional ".f",
// optionally one extra field after `_`, `_` and the schedule type, `_` and
// the timestamp field, and the name part (which may hold `_` and may be
// empty).

// The longest image file name taken apart (a longer one is never judged
// from a cut copy), and the shortest: a one-character name part, `_`, ten
// digits, `_` and a four-letter schedule type.
inline constexpr std::size_t image_name_max = path_size - 1;
inline constexpr std::size_t image_name_min = 17;

// The compression suffixes, in the order they are tried, and the header
// extension.
inline constexpr const char *compress_suffixes[] = {".Zl", ".Z", ".Zs"};
inline constexpr std::string_view header_extension = ".f";

// The length of the compression suffix ending the `len` characters at
// `name`, 0 for none.  Each suffix is compared whole with the whole tail,
// so ".Zs" and ".Zl" never pass for ".Z"; at most one goes.
std::size_t compress_suffix_length(const char *name, std::size_t len);
// The length of the ".f" ending the `len` characters at `name`, 0 for none.
std::size_t header_extension_length(const char *name, std::size_t len);

// The schedule type of the field [text, text + len): FULL 0, INCR and CINC
// 1, UBAK 2, UARC 3 (case-sensitive, whole text); -1 for anything else.
int schedule_type(const char *text, std::size_t len);

enum class NameParse {
    ok,
    no_underscore, // the name holds no `_` at all (after its endings went)
    invalid,       // no schedule type in the last two fields, or no timestamp
};

// Where the fields of an image name lie: the positions of the `_` that
// starts each one, and `end`, where the name ends without its endings.
struct NameFields {
    std::size_t timestamp_sep;
    std::size_t schedule_sep;
    std::size_t schedule_end;
    long extra_sep; // -1: no extra field
    std::size_t end;
    int schedule_type;
};

// Parses the `len` characters at `name` without changing or copying them:
// one compression suffix and ".f" off the end, then the schedule type as
// the last field, or the last but one when an extra field follows it.
NameParse scan_image_name(const char *name, std::size_t len, NameFields *out);

// The classifiers host programs walk the catalog with.  An image file name
// (image_name_min to image_name_max characters) stores its timestamp (the
// value atoi reads from the field) through `timestamp` when that is not
// null.
bool is_image_file_name(const char *name, int *timestamp);
// Begins with "STREAMS" and does not end with ".lck".
bool is_streams_file_name(const char *name);
// Exactly ten decimal digits.
bool is_timestamp_dir_name(const char *name);

// ---- image directories --------------------------------------------------------------

// A client or image file name that would reach outside its own level of
// the images directory: ".", "..", or one holding "/" or "\".  The empty
// name is not refused here; it names no client or image at all.
bool is_refused_name(const char *name);

// Whether image paths can be built in the image directory structure
// `structure` (the IDIRSTRUCT value in force): 1 (the images in the
// client's directory) and 2 (in its timestamp directories) only.
bool structure_supported(int structure);
// Whether a supported structure keeps a client's images in timestamp
// directories (structure 2) rather than in the client's directory itself.
bool uses_timestamp_dirs(int structure);

enum class PathRule {
    ok,
    unsupported_structure, // !structure_supported(structure)
    refused_client,        // is_refused_name(client)
    refused_image,         // is_refused_name(image file name)
    too_long,              // the path does not fit `size` (or the name image_name_max)
    no_underscore,         // structure 2: the name holds no `_` at all
    invalid_name,          // structure 2: no image file name (see scan_image_name)
};

// The checks that come before any path is built, in this order: the
// structure, the client name, the image file name, the name's length.
// Both names must be non-empty.
PathRule check_image_names(const char *client, const char *image_file, int structure);

// images_dir/CLIENT in `out` (`size` bytes); false when it does not fit.
bool client_dir_path(const char *client, char *out, std::size_t size);

// The directory that holds the image file `image_file` of `client` in
// `structure`: the client's directory in structure 1; in structure 2 its
// timestamp directory, the first four characters of the timestamp field
// and "000000" (a shorter field stays whole).  Checks first as
// check_image_names does.  On anything but `ok` `out` holds nothing of use.
PathRule image_dir_path(const char *client, const char *image_file, int structure, char *out,
                        std::size_t size);
// image_dir_path, "/" and the image file name as given (its ".f" and
// compression suffix kept).
PathRule image_path(const char *client, const char *image_file, int structure, char *out,
                    std::size_t size);

// ---- catstore lists ------------------------------------------------------------------------
//
// An image header (a name ending in ".f" once one compression suffix is
// gone) may keep its file list in DIR/catstore/BASE.f-list, one path per
// line; only the last part of a line names a file, which lies in the same
// catstore directory under its plain name or a compressed one.

inline constexpr char catstore_dir[] = "catstore";
// A list file's line is read into a buffer of this size: a longer line is
// taken as several lines.
inline constexpr int list_line_size = 1024;

// Whether the image file name `name` is a header's: it ends in ".f" once
// one compression suffix is gone.  Only a header has a list file.
bool is_header_name(const char *name);

enum class ListPath { not_header, built, too_long };

// The catstore list file of the image file `image_file` in the image
// directory `dir`: DIR/catstore/BASE.f-list, BASE being the name less one
// compression suffix and less ".f".  The list's name never carries a
// compression suffix.
ListPath list_path(const char *dir, const char *image_file, char *out, std::size_t size);

// DIR/catstore/ in `out`; its length, or 0 when it does not fit.
std::size_t catstore_prefix(const char *dir, char *out, std::size_t size);

// The entry a list line names: the newlines at its end dropped (written
// over with terminators) and the text after its last "/" or "\".  Null for
// a line without a separator, and for "..", which would lead out of the
// catstore directory to the image directory.
const char *list_entry_name(char *line);

// The names an entry of one list is looked for under, in order: its plain
// name, then each compressed name.  Once one entry of the list has been
// found only compressed, the rest of the list is taken to be compressed
// too, and later entries are looked for under their compressed names
// alone.  One EntryLookup per list, asked entry by entry.
class EntryLookup
{
public:
    struct Suffixes {
        const char *const *first;
        const char *const *last;
        const char *const *begin() const { return first; }
        const char *const *end() const { return last; }
    };

    // The suffixes to try for the next entry, "" standing for the plain name.
    Suffixes candidates() const;
    // Records under which of them the entry was found.
    void found(const char *suffix);

private:
    bool compressed_ = false;
};

// ---- lock files --------------------------------------------------------------------------

// Every lock file the catalog names ends with this, and an image's name
// never does.
inline constexpr std::string_view lock_extension = ".lck";

// Whether `name` ends with lock_extension.
bool is_lock_file_name(const char *name);

// The lock file every open of an image takes first, in the image's
// directory (the image path up to and including its last "/", then this):
// the lock extension alone.
inline constexpr char dir_lock_name[] = ".lck";
static_assert(std::string_view(dir_lock_name) == lock_extension);

// Rewrites an image header name in `name` (a buffer of `size` bytes) into
// its stand-alone lock file's name: the last extension and a "tmp" level
// directly above the file go, ".lck" is appended.  False when ".lck" did
// not fit and was cut.
bool header_lock_name(char *name, std::size_t size);

// Whether a name header_lock_name made names no lock file of its own: its
// last component, less ".lck", is empty, "." or "..", as the headers "",
// ".", ".f", "/" and "dir/" give.  Such a lock would be some directory's
// hidden ".lck", the working directory's or the file-system root's.
bool lock_name_names_nothing(const char *lock_name);

} // namespace catalog

#endif // KRAVN_CATALOG_H
