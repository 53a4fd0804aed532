/*
 * Turns member records into JSON lines and back, and spools lines in a temporary file until they
 * are copied out. to_json and from_json must agree on field names and types, since from_json
 * refuses a line that lacks a required field. Spool keeps its first error: add does nothing after
 * one and rewind returns it, so a caller can add many lines and check once.
 */
#include "manifest.h"

#include "json_fields.h"
#include "output.h"

#include <cerrno>

namespace kravncat
{

namespace manifest
{

nlohmann::json to_json(const Member &m)
{
    nlohmann::json line = {{"kind", "member"}};
    json_fields::put_name(line, "member", m.name.c_str());
    line["file_type"] = m.type;
    line["size"] = m.size;
    line["file_mode"] = m.mode;
    line["mtime"] = m.mtime;
    if (m.type == "file") {
        line["sha256"] = m.sha256;
        line["is_changed"] = m.changed;
    }
    if (m.type == "symlink" || m.type == "hardlink")
        json_fields::put_name(line, "target", m.target.c_str());
    return line;
}

// On false, *m may already be partly filled, so its contents count only after true.
bool from_json(const nlohmann::json &line, Member *m)
{
    const nlohmann::json *kind = json_fields::field(line, "kind");
    if (kind == nullptr || *kind != "member" || !json_fields::get_name(line, "member", &m->name))
        return false;
    const nlohmann::json *type = json_fields::field(line, "file_type");
    const nlohmann::json *size = json_fields::field(line, "size");
    const nlohmann::json *mode = json_fields::field(line, "file_mode");
    const nlohmann::json *mtime = json_fields::field(line, "mtime");
    // The sign matters: a parsed size of -5 is refused, while an mtime of -5 or 5 passes, as
    // is_number_integer() accepts both.
    if (type == nullptr || !type->is_string() || size == nullptr || !size->is_number_unsigned() ||
        mode == nullptr || !mode->is_number_unsigned() || mtime == nullptr ||
        !mtime->is_number_integer())
        return false;
    m->type = type->get<std::string>();
    m->size = size->get<std::uint64_t>();
    m->mode = mode->get<unsigned>();
    m->mtime = mtime->get<std::int64_t>();
    const nlohmann::json *changed = json_fields::field(line, "is_changed");
    m->changed = changed != nullptr && changed->is_boolean() && changed->get<bool>();
    if (m->type == "file") {
        const nlohmann::json *sum = json_fields::field(line, "sha256");
        // A SHA-256 digest is 32 bytes, so 64 hex digits.
        if (sum == nullptr || !sum->is_string() || sum->get<std::string>().size() != 64)
            return false;
        m->sha256 = sum->get<std::string>();
    }
    if ((m->type == "symlink" || m->type == "hardlink") &&
        !json_fields::get_name(line, "target", &m->target))
        return false;
    return true;
}

Spool::Spool() : file_(std::tmpfile())
{
    if (file_ == nullptr)
        err_ = errno;
}

Spool::~Spool()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

void Spool::add(const nlohmann::json &line)
{
    if (err_ != 0)
        return;
    // The strict handler throws on text that is not UTF-8, so names must go through put_name
    // first. Without indentation, and with newlines in strings escaped, each record stays on one
    // line.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
        err_ = errno != 0 ? errno : EIO;
    size_ += text.size();
}

int Spool::rewind(std::uint64_t *size)
{
    if (err_ == 0 && (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0))
        err_ = errno;
    *size = size_;
    return err_;
}

} // namespace manifest

} // namespace kravncat
