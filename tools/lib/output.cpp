/*
 * Sends the tool's results to standard output through put(), which remembers the first failed
 * write, and lets finish() turn a loss into the exit status. The writers return nothing, so a
 * caller learns of a loss from flush() or finish(). JsonArray writes one document in pieces: its
 * constructor opens it, add() appends entries and close() must come last. finish() closes stdout,
 * so no output may follow it.
 */
#include "output.h"

#include "exit_status.h"
#include "json_fields.h"
#include "library_log.h"
#include "quote.h"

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
    // The first reason is kept, and an errno of 0 becomes EIO so that a short write cannot pass
    // for success.
    if (written != size && first_write_error == 0)
        first_write_error = err != 0 ? err : EIO;
}

} // namespace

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
        // The length is explicit because a view built from "\0" would be empty.
        put("\0", 1);
    } else {
        line(quote::shell(path));
    }
}

void json(const nlohmann::json &doc)
{
    line(doc.dump());
}

JsonArray::JsonArray(const nlohmann::json &head, const char *field)
{
    std::string open = head.dump();
    // A head of {"a":1} becomes {"a":1, before the array's key; an empty head leaves just "{",
    // which takes no comma.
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
    // A tail of {"n":2} loses its opening brace and ends the document as ],"n":2}, while an empty
    // one gives ]}.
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
    // The result can be ignored, as a failure stays in first_write_error, read next.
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
