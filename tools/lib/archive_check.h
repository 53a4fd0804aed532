// One pass over a catalog archive that checks it against its manifest:
// every member present with its size, type and SHA-256, nothing unlisted,
// every image's files there, and the manifest whole.  verify-archive runs
// it alone; restore runs it while it writes each member, so that nothing
// is called restored before the whole archive checked out.
#pragma once

#include "archive_io.h"
#include "digest.h"
#include "manifest.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct archive_entry;

namespace kravncat
{

namespace archive_check
{

// Where each member's data goes besides the checksum (restore's files).
class Sink
{
public:
    virtual ~Sink() = default;
    // False with `*why` set when the member cannot be written.
    virtual bool begin(archive_entry *entry, std::string *why) = 0;
    virtual bool data(const void *buf, std::size_t size, std::int64_t offset, std::string *why) = 0;
    virtual bool end(std::string *why) = 0;
};

struct Failure {
    std::string object; // a member name, "CLIENT IMAGE", or the archive
    std::string text;
};

struct Totals {
    std::uint64_t members = 0;
    std::uint64_t images = 0;
    std::uint64_t bytes = 0; // of the members' data
    std::uint64_t left_out = 0;
};

class Check
{
public:
    // Each failure goes to `report` as it is found.
    explicit Check(std::function<void(const Failure &)> report) : report_(std::move(report)) {}

    // Reads the whole archive from `reader` (opened), the members' data
    // through `sink` when not null.  Returns the number of failures.
    std::uint64_t run(archive_io::Reader &reader, Sink *sink);

    const Totals &totals() const { return totals_; }
    // The errno of a failed read of the archive file, else 0.
    int input_errno() const { return input_errno_; }
    // The manifest's first line, once read.
    const nlohmann::json &header() const { return header_; }

private:
    // What the manifest will be checked against, one record per member
    // until the manifest (the archive's last member) arrives: an archive of
    // a large catalog holds hundreds of thousands of members, so each record
    // keeps the raw digest and a small type code, and the name once, in
    // Names' blocks.
    struct Seen {
        std::string_view name;
        std::uint64_t size = 0;
        Sha256::Digest sha256{};
        std::uint8_t type = 0; // index in types_
        bool listed = false;
    };

    // Names copied into large blocks that never move, so that a record's
    // view stays valid and no name pays for an allocation of its own.
    class Names
    {
    public:
        std::string_view add(std::string_view name);

    private:
        std::vector<std::unique_ptr<char[]>> blocks_;
        std::size_t room_ = 0; // free bytes at the end of the last block
    };

    // The records in archive order (a deque: growing never copies them),
    // found by name through an open-addressing table of their indexes.
    class SeenTable
    {
    public:
        // The record named `name`, or null.
        Seen *find(std::string_view name);
        // Adds `seen` (its name already in Names) unless one of its name
        // is there; false when it was.
        bool add(const Seen &seen);
        std::deque<Seen> &records() { return records_; }

    private:
        std::size_t slot_of(std::string_view name, std::size_t hash) const;
        void grow();

        std::deque<Seen> records_;
        // 0 empty, else the record's index + 1 in the low 32 bits and the
        // high 32 bits of its name's hash above them: names in a catalog
        // share long prefixes, and the hash spares most comparisons of them.
        std::vector<std::uint64_t> slots_;
    };

    std::uint8_t type_code(const std::string &type);

    void fail(const std::string &object, const std::string &text);
    bool member(archive_io::Reader &reader, Sink *sink, const std::string &name);
    bool manifest_member(archive_io::Reader &reader);
    bool line(const std::string &text);
    void listed_member(const nlohmann::json &doc);
    void listed_image(const nlohmann::json &doc);
    void end_line(const nlohmann::json &doc);
    void finish();

    std::function<void(const Failure &)> report_;
    Names names_;
    SeenTable seen_;
    std::vector<std::string> types_;
    Totals totals_;
    Totals listed_;
    std::uint64_t failures_ = 0;
    std::uint64_t lines_ = 0;
    bool manifest_seen_ = false;
    bool manifest_ended_ = false;
    int input_errno_ = 0;
    nlohmann::json header_;
};

} // namespace archive_check

} // namespace kravncat
