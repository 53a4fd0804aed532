// The manifest of a catalog archive: what the archive holds and what it
// left out, in the tool's JSON vocabulary, one JSON object per line.
//
// It is the archive's last member, written after everything it describes,
// because a member's checksum is known only once the member was read under
// its image's lock; one line per record lets both the writer (which spools
// the lines to an unnamed temporary file) and the readers work through it
// without holding it whole, whatever the catalog's size.
//
// Lines, each an object with "kind":
//   archive   first: format, tool_version, library_version, time, label,
//             name, schedule, structure, selection[] (the selection's paths)
//   member    member (its name), file_type (file, directory, symlink,
//             hardlink, other), size, file_mode, mtime, sha256 and is_changed (a
//             file not as long as when it was opened) for files, target
//             for links (a hardlink's: the member it names again)
//   image     client, image, path, image_members[] (member names)
//   left_out  path, reason (busy, damaged, unclaimed, vanished, changed,
//             socket), with client, image,
//             status, text for an image
//   end       last: members, images, left_out, bytes (a manifest without it
//             was cut short)
// Names follow output.h: NAME, and NAME_base64 when not UTF-8.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace kravncat
{

namespace manifest
{

// The member's name in the archive.
constexpr char kMemberName[] = "kravncat-manifest.jsonl";
constexpr int kFormat = 1;

// One member as the archive holds it.
struct Member {
    std::string name; // the path without its leading "/"
    std::string type; // file, directory, symlink, hardlink, other
    std::uint64_t size = 0;
    unsigned mode = 0;
    std::int64_t mtime = 0;
    std::string sha256; // files only
    std::string target; // symlinks and hardlinks only
    bool changed = false;
};

nlohmann::json to_json(const Member &m);
// False when `line` is no member line the writer would make.
bool from_json(const nlohmann::json &line, Member *m);

// The lines spooled as they come, to be copied into the archive at the end.
class Spool
{
public:
    Spool();
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // 0, or the errno of the spool file.
    int error() const { return err_; }
    void add(const nlohmann::json &line);
    // The spool from its start, and its size; 0 or the errno.
    int rewind(std::uint64_t *size);
    std::FILE *file() const { return file_; }

private:
    std::FILE *file_ = nullptr;
    std::uint64_t size_ = 0;
    int err_ = 0;
};

// Splits the manifest's bytes, as they are read, into lines.
class LineReader
{
public:
    // Calls `take` for each whole line; false once `take` returned false.
    template <class Take> bool feed(const char *data, std::size_t size, Take take)
    {
        const char *end = data + size;
        while (data < end) {
            const auto *nl = static_cast<const char *>(
                std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
            if (nl == nullptr) {
                pending_.append(data, static_cast<std::size_t>(end - data));
                return true;
            }
            pending_.append(data, static_cast<std::size_t>(nl - data));
            data = nl + 1;
            if (!take(pending_))
                return false;
            pending_.clear();
        }
        return true;
    }
    // True when the bytes ended with a whole line.
    bool at_line_end() const { return pending_.empty(); }

private:
    std::string pending_;
};

} // namespace manifest

} // namespace kravncat
