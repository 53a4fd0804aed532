/*
 * Checks a tar archive in a single pass: run() hashes each member into a Seen record, and when the
 * manifest member arrives, its JSON lines are compared with those records. Since records are
 * looked up as manifest lines are read, the manifest has to come after the members it lists.
 * finish() then reports records that no line claimed. Problems go through fail(), which counts and
 * reports them while checking goes on; only an unreadable archive ends run() early. Counters and
 * records are not reset, so one Check serves one run().
 */
#include "archive_check.h"

#include "digest.h"
#include "json_fields.h"
#include "quote.h"

#include <algorithm>
#include <archive_entry.h>
#include <sys/stat.h>

namespace kravncat
{

namespace archive_check
{

namespace
{

// The hard link test comes first because the mode cannot tell a link from a plain file; the
// manifest names such members "hardlink" too.
std::string type_of(archive_entry *e)
{
    if (archive_entry_hardlink(e) != nullptr)
        return "hardlink";
    return archive_io::type_of(archive_entry_mode(e));
}

constexpr std::size_t kNameBlock = 1 << 20;

} // namespace

// The returned view stays valid as blocks_ grows: the vector moves only the owning pointers, not
// the characters. An empty name takes no space.
std::string_view Check::Names::add(std::string_view name)
{
    if (name.empty())
        return {};
    if (name.size() > kNameBlock) {
        // A name longer than a block (pax allows any length) gets one of
        // its own, kept before the last block, whose room stays in use.
        auto own = std::make_unique<char[]>(name.size());
        std::copy(name.begin(), name.end(), own.get());
        std::string_view kept(own.get(), name.size());
        blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(own));
        return kept;
    }
    // room_ starts at 0, so the first name allocates a block. Later, a name that does not fit
    // leaves the old block's tail unused.
    if (name.size() > room_) {
        blocks_.push_back(std::make_unique<char[]>(kNameBlock));
        room_ = kNameBlock;
    }
    // The used part is the block size less room_: after a 10-byte name in a fresh block, room_ is
    // 1048566 and the next name starts at offset 10.
    char *at = blocks_.back().get() + (kNameBlock - room_);
    std::copy(name.begin(), name.end(), at);
    room_ -= name.size();
    return {at, name.size()};
}

namespace
{

std::size_t hash_of(std::string_view name)
{
    return std::hash<std::string_view>()(name);
}

// Clears the low 32 bits to make way for the index: 0x1122334455667788 becomes 0x1122334400000000.
std::uint64_t tag_of(std::size_t hash)
{
    return static_cast<std::uint64_t>(hash) >> 32 << 32;
}

// Gives the record's index plus one, so callers subtract 1; 0 means an empty slot.
std::uint32_t index_of(std::uint64_t slot)
{
    return static_cast<std::uint32_t>(slot);
}

} // namespace

// Returns the slot holding `name`, or the empty one where it would go. slots_ must not be empty,
// and its size must be a power of two for the mask to work. The probe ends only because free slots
// always remain.
std::size_t Check::SeenTable::slot_of(std::string_view name, std::size_t hash) const
{
    std::size_t mask = slots_.size() - 1;
    std::uint64_t tag = tag_of(hash);
    std::size_t i = hash & mask;
    while (slots_[i] != 0 && ((slots_[i] & ~std::uint64_t{0xffffffff}) != tag ||
                              records_[index_of(slots_[i]) - 1].name != name))
        i = (i + 1) & mask;
    return i;
}

Check::Seen *Check::SeenTable::find(std::string_view name)
{
    if (slots_.empty())
        return nullptr;
    std::uint32_t at = index_of(slots_[slot_of(name, hash_of(name))]);
    return at != 0 ? &records_[at - 1] : nullptr;
}

// Kept at most half full, so that a probe ends soon at an empty slot.
void Check::SeenTable::grow()
{
    // Sizes run 1024, 2048, 4096 and so on, which keeps them powers of two.
    std::vector<std::uint64_t> old(std::max<std::size_t>(1024, 2 * slots_.size()), 0);
    old.swap(slots_);
    for (std::uint64_t slot : old)
        if (slot != 0) {
            // A slot keeps only the hash's high half, while its position depends on the low bits,
            // so the name is hashed again.
            std::string_view name = records_[index_of(slot) - 1].name;
            slots_[slot_of(name, hash_of(name))] = slot;
        }
}

bool Check::SeenTable::add(const Seen &seen)
{
    // Growing comes before the slot is chosen, as it moves every slot. With 1024 slots, the 513th
    // record triggers it: 2 * 513 is 1026.
    if (2 * (records_.size() + 1) > slots_.size())
        grow();
    std::size_t hash = hash_of(seen.name);
    std::size_t i = slot_of(seen.name, hash);
    if (slots_[i] != 0)
        return false;
    // An index of 32 bits: an archive of four billion members would hold
    // two terabytes of headers alone.
    records_.push_back(seen);
    // After the push, the record count equals the new index plus one, so a used slot is never 0.
    slots_[i] = tag_of(hash) | records_.size();
    return true;
}

// Codes are positions in types_, given in order of first appearance. type_of() yields at most five
// different strings, so a byte is ample.
std::uint8_t Check::type_code(const std::string &type)
{
    for (std::size_t i = 0; i < types_.size(); i++)
        if (types_[i] == type)
            return static_cast<std::uint8_t>(i);
    types_.push_back(type);
    return static_cast<std::uint8_t>(types_.size() - 1);
}
void Check::fail(const std::string &object, const std::string &text)
{
    failures_++;
    report_(Failure{object, text});
}

// Returns false only when the archive cannot be read on, which ends run(). A sink's failure or a
// repeated name is reported, and the pass continues.
bool Check::member(archive_io::Reader &reader, Sink *sink, const std::string &name)
{
    archive_entry *e = reader.entry();
    Seen seen;
    seen.type = type_code(type_of(e));
    seen.size =
        archive_entry_size_is_set(e) != 0 ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
    std::string why;
    bool writing = sink != nullptr && sink->begin(e, &why);
    if (sink != nullptr && !writing)
        fail(name, why);
    Sha256 sum;
    // The callback returns true even after the sink fails, so the whole member is still hashed and
    // can be compared with the manifest. Clearing `writing` keeps the sink from getting more data
    // or an end().
    bool ok = reader.read_data([&](const void *buf, std::size_t size, std::int64_t offset) {
        sum.update(buf, size);
        if (writing && !sink->data(buf, size, offset, &why)) {
            writing = false;
            fail(name, why);
        }
        return true;
    });
    if (!ok) {
        input_errno_ = reader.input_errno();
        fail(name, "archive cut short or damaged in this member: " + reader.error());
        return false;
    }
    if (writing && !sink->end(&why))
        fail(name, why);
    seen.sha256 = sum.digest();
    totals_.members++;
    totals_.bytes += seen.size;
    // The first record of a name stays the one compared with the manifest, though the repeat still
    // counts in totals_.
    if (seen_.find(name) != nullptr) {
        fail(name, "stored twice");
        return true;
    }
    seen.name = names_.add(name);
    seen_.add(seen);
    return true;
}

void Check::listed_member(const nlohmann::json &doc)
{
    manifest::Member m;
    if (!manifest::from_json(doc, &m)) {
        fail(manifest::kMemberName, "line " + std::to_string(lines_) + ": not a member record");
        return;
    }
    // Only records that parse are counted, so a malformed one can also make the end record's
    // counts disagree.
    listed_.members++;
    Seen *s = seen_.find(m.name);
    if (s == nullptr) {
        fail(m.name, "missing from the archive");
        return;
    }
    if (s->listed) {
        fail(m.name, "listed twice in the manifest");
        return;
    }
    s->listed = true;
    const std::string &type = types_[s->type];
    // At most one difference is reported per member, type before size before digest. The digest
    // matters only for "file", the one type the archive writer gives a SHA-256.
    if (type != m.type)
        fail(m.name, "a " + type + " in the archive, a " + m.type + " in the manifest");
    else if (s->size != m.size)
        fail(m.name,
             "size " + std::to_string(s->size) + ", the manifest says " + std::to_string(m.size));
    else if (m.type == "file" && Sha256::hex_of(s->sha256) != m.sha256)
        fail(m.name, "SHA-256 " + Sha256::hex_of(s->sha256) + ", the manifest says " + m.sha256);
}

void Check::listed_image(const nlohmann::json &doc)
{
    std::string client, image;
    const nlohmann::json *files = json_fields::field(doc, "image_members");
    if (!json_fields::get_name(doc, "client", &client) ||
        !json_fields::get_name(doc, "image", &image) || files == nullptr || !files->is_array()) {
        fail(manifest::kMemberName, "line " + std::to_string(lines_) + ": not an image record");
        return;
    }
    listed_.images++;
    std::string object = quote::shell(client) + " " + quote::shell(image);
    // Each missing file is a failure of its own, so one image can add several.
    for (const nlohmann::json &f : *files) {
        std::string name;
        if (!f.is_string())
            fail(object, "a file name that is no string");
        else if (seen_.find(name = f.get<std::string>()) == nullptr)
            fail(object, "its file " + quote::shell(name) + " is missing from the archive");
    }
}

void Check::end_line(const nlohmann::json &doc)
{
    manifest_ended_ = true;
    // Images and left-out entries are known only from the manifest, so their totals are copied
    // from its records.
    totals_.images = listed_.images;
    totals_.left_out = listed_.left_out;
    auto count = [&](const char *key) {
        const nlohmann::json *v = json_fields::field(doc, key);
        // An absent or non-integer count becomes the largest 64-bit value, which no real tally
        // reaches, so it fails the comparison.
        return v != nullptr && v->is_number_unsigned() ? v->get<std::uint64_t>() : ~0ULL;
    };
    if (count("members") != listed_.members || count("images") != listed_.images ||
        count("left_out") != listed_.left_out)
        fail(manifest::kMemberName, "its counts do not match its records");
}

// Returns false when the rest of the manifest is not worth reading: a wrong first line, an unknown
// kind, or text after the end record. A bad member or image record is reported but does not stop
// it.
bool Check::line(const std::string &text)
{
    lines_++;
    if (manifest_ended_) {
        fail(manifest::kMemberName, "line " + std::to_string(lines_) + " after its end");
        return false;
    }
    // Parses without exceptions, so malformed text is reported as a failure instead of throwing.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    const nlohmann::json *kind_field = json_fields::field(doc, "kind");
    std::string kind =
        kind_field != nullptr && kind_field->is_string() ? kind_field->get<std::string>() : "";
    if (lines_ == 1) {
        const nlohmann::json *format = json_fields::field(doc, "format");
        if (kind != "archive" || format == nullptr || *format != manifest::kFormat) {
            fail(manifest::kMemberName, "not the manifest of a catalog archive");
            return false;
        }
        header_ = doc;
    } else if (kind == "member") {
        listed_member(doc);
    } else if (kind == "image") {
        listed_image(doc);
    } else if (kind == "left_out") {
        listed_.left_out++;
    } else if (kind == "end") {
        end_line(doc);
    } else {
        fail(manifest::kMemberName, "line " + std::to_string(lines_) + " does not parse");
        return false;
    }
    return true;
}

bool Check::manifest_member(archive_io::Reader &reader)
{
    // Set before reading, so that run() rejects any later member and finish() does not call the
    // manifest missing.
    manifest_seen_ = true;
    manifest::LineReader lines;
    bool whole = true;
    bool ok = reader.read_data([&](const void *buf, std::size_t size, std::int64_t) {
        // Once a line is refused, `whole` stays false and further data is read but not parsed.
        whole = whole && lines.feed(static_cast<const char *>(buf), size,
                                    [this](const std::string &l) { return line(l); });
        return true;
    });
    if (!ok) {
        input_errno_ = reader.input_errno();
        fail(manifest::kMemberName,
             "archive cut short or damaged in this member: " + reader.error());
        return false;
    }
    // Skipped after a refused line, which has already been reported.
    if (whole && (!lines.at_line_end() || !manifest_ended_))
        fail(manifest::kMemberName, "cut short: it has no end record");
    return true;
}

void Check::finish()
{
    // Without a manifest every member would count as unlisted, so one failure stands for them all.
    if (!manifest_seen_) {
        fail(manifest::kMemberName,
             totals_.members != 0
                 ? "missing: the archive was cut short before it, or is no catalog archive"
                 : "missing: this is no catalog archive");
        return;
    }
    for (const Seen &s : seen_.records())
        if (!s.listed)
            fail(std::string(s.name), "not in the manifest");
}

std::uint64_t Check::run(archive_io::Reader &reader, Sink *sink)
{
    // `last` names the latest member reached, which locates a bad header that has no name of its
    // own.
    std::string last = "the archive's start";
    for (;;) {
        int rc = reader.next();
        if (rc == 0)
            break;
        // -2 is a header error libarchive can continue after, so the loop tries the next one;
        // other negative codes are final and skip finish(), since the archive was not read to its
        // end.
        if (rc == -2) {
            fail(last == "the archive's start" ? std::string("archive") : last,
                 "a damaged header after this member: " + reader.error());
            continue;
        }
        if (rc < 0) {
            input_errno_ = reader.input_errno();
            fail(last == "the archive's start" ? std::string("archive") : last,
                 "archive cut short or damaged after this member: " + reader.error());
            return failures_;
        }
        const char *path = archive_entry_pathname(reader.entry());
        // An entry without a path gets an empty name; "/" alone keeps its slash.
        std::string name = path != nullptr ? path : "";
        // tar marks a directory with a trailing "/"; the manifest names it
        // as its path.
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        last = name;
        if (manifest_seen_) {
            fail(name, "stored after the manifest");
            // The member's data is left unread; libarchive skips it when the next header is
            // requested.
            continue;
        }
        bool ok =
            name == manifest::kMemberName ? manifest_member(reader) : member(reader, sink, name);
        if (!ok)
            return failures_;
    }
    finish();
    return failures_;
}

} // namespace archive_check

} // namespace kravncat
