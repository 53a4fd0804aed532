#include "output.h"

#include "exit_status.h"
#include "json_fields.h"
#include "library_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kravncat
{

namespace output
{

namespace
{

// The errno of the first write that failed; stdio keeps only the flag.
int first_write_error = 0;
// Whether the tool wrote anything at all to standard output.
bool wrote = false;

void put(const char *data, std::size_t size)
{
    if (size == 0)
        return;
    wrote = true;
    std::size_t written = std::fwrite(data, 1, size, stdout);
    int err = errno;
    if (written != size && first_write_error == 0)
        first_write_error = err != 0 ? err : EIO;
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b = byte(0);
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xc2 && b <= 0xdf ? 2
                      : b >= 0xe0 && b <= 0xef ? 3
                      : b >= 0xf0 && b <= 0xf4 ? 4
                                               : 0;
    if (len == 0 || len > s.size())
        return 0;
    for (std::size_t i = 1; i < len; i++)
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
    // Overlong forms, surrogates and code points above U+10FFFF.
    unsigned char b1 = len > 1 ? byte(1) : 0;
    if ((b == 0xe0 && b1 < 0xa0) || (b == 0xed && b1 > 0x9f) || (b == 0xf0 && b1 < 0x90) ||
        (b == 0xf4 && b1 > 0x8f))
        return 0;
    return len;
}

// Bytes a shell word may hold as they are; anything else asks for quotes.
bool shell_safe(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("%+,-./:=@_", c) != nullptr;
}

// Whether `name` needs $'...': a control character or invalid UTF-8.
bool needs_escapes(std::string_view name)
{
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        std::size_t len = utf8_sequence(name.substr(i));
        if (len == 0 || c < 0x20 || c == 0x7f)
            return true;
        i += len;
    }
    return false;
}

std::string escaped(std::string_view name)
{
    std::string out = "$'";
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        std::size_t len = utf8_sequence(name.substr(i));
        const char *named = c == '\n'   ? "\\n"
                            : c == '\t' ? "\\t"
                            : c == '\r' ? "\\r"
                            : c == '\'' ? "\\'"
                            : c == '\\' ? "\\\\"
                                        : nullptr;
        if (named != nullptr) {
            out += named;
        } else if (len == 0 || c < 0x20 || c == 0x7f) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
            len = 1;
        } else {
            out.append(name.substr(i, len));
        }
        i += len == 0 ? 1 : len;
    }
    return out + "'";
}

} // namespace

std::string utf8_or_replacement(std::string_view bytes, bool *valid)
{
    std::string out;
    out.reserve(bytes.size());
    *valid = true;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len = utf8_sequence(bytes.substr(i));
        if (len == 0) {
            out += "\xef\xbf\xbd";
            *valid = false;
            i++;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string base64(std::string_view bytes)
{
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned long v = 0;
        for (std::size_t k = 0; k < 3; k++)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; k++)
            out += k <= n ? digits[(v >> (18 - 6 * k)) & 0x3f] : '=';
    }
    return out;
}

std::string quoted(std::string_view name)
{
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return shell_safe(static_cast<unsigned char>(c));
        }))
        return std::string(name);
    if (needs_escapes(name))
        return escaped(name);
    std::string out = "'";
    for (char c : name)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void text(std::string_view text)
{
    put(text.data(), text.size());
}

void line(std::string_view text)
{
    put(text.data(), text.size());
    put("\n", 1);
}

void record(std::string_view path, output::Format format)
{
    if (format == output::Format::null) {
        put(path.data(), path.size());
        put("\0", 1);
    } else {
        line(quoted(path));
    }
}

void json(const nlohmann::json &doc)
{
    line(doc.dump());
}

JsonArray::JsonArray(const nlohmann::json &head, const char *field)
{
    std::string open = head.dump();
    open.pop_back(); // the closing brace
    if (open.size() > 1)
        open += ',';
    text(open + nlohmann::json(field).dump() + ":[");
}

void JsonArray::add(const nlohmann::json &entry)
{
    text((first_ ? "" : ",") + entry.dump());
    first_ = false;
}

void JsonArray::close(const nlohmann::json &tail)
{
    std::string rest = tail.dump(); // "{}" or "{FIELDS}"
    line("]" + (rest.size() > 2 ? "," + rest.substr(1) : "}"));
}

void paths(const backup_list *list, output::Format format, const nlohmann::json &head,
           const char *field)
{
    if (format != output::Format::json) {
        for (const backup_list *n = list; n != nullptr; n = n->next)
            record(n->path, format);
        return;
    }
    JsonArray array(head, field);
    for (const backup_list *n = list; n != nullptr; n = n->next) {
        nlohmann::json entry = nlohmann::json::object();
        json_fields::put_name(entry, "path", n->path);
        array.add(entry);
    }
    array.close();
}

bool flush()
{
    int flushed = std::fflush(stdout);
    int err = errno;
    if (flushed != 0 && first_write_error == 0)
        first_write_error = err != 0 ? err : EIO;
    return first_write_error == 0;
}

int finish(int status)
{
    flush();
    int err = first_write_error;
    if (std::ferror(stdout) != 0 && err == 0)
        err = EIO;
    // A standard output closed by the caller (">&-") lost nothing when
    // the tool wrote nothing to it: COMMAND's status stands.
    int closed = std::fclose(stdout);
    int close_errno = errno;
    if (closed != 0 && err == 0 && (wrote || close_errno != EBADF))
        err = close_errno;
    if (err == 0)
        return status;
    library_log::show_held();
    std::fprintf(stderr, "kravncat: write error: %s\n", std::strerror(err));
    return exit_status::kSystem;
}

} // namespace output

} // namespace kravncat
