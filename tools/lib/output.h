// Standard output of kravncat: every write goes through here.
//
// A script that saves the tool's output must never get a cut list and
// success, so each write is checked and finish() flushes and closes
// standard output: a failure there ends the run with "kravncat: write
// error: REASON" and exit status 6, whatever the subcommand returned.
//
// Names in JSON: json_fields.h.
#pragma once

#include "zovodeviv.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kravncat
{

namespace output
{

// "-0/--null" and "--json": how a subcommand writes its results.
enum class Format { text, null, json };

// Writes `text` as it is.
void text(std::string_view text);
// Writes `text` and a newline.
void line(std::string_view text);
// One entry of a path list: quoted and ended by a newline, or as it is and
// ended by a NUL for -0.
void record(std::string_view path, output::Format format);
// One JSON document on one line.
void json(const nlohmann::json &doc);

// One JSON document whose last field is an array written entry by entry,
// so that a long list is never held whole in memory:
// {HEAD FIELDS..., "FIELD": [ENTRY, ...]}.
class JsonArray
{
public:
    // `head` is an object with the fields that come first.
    JsonArray(const nlohmann::json &head, const char *field);
    void add(const nlohmann::json &entry);
    // Ends the array and the document, with the fields of `tail` after the
    // array; one document per JsonArray.
    void close(const nlohmann::json &tail = nlohmann::json::object());

private:
    bool first_ = true;
};

// A path list in the run's form: one record a path, or for --json the
// fields of `head` and the array `field` of objects with "path".
void paths(const backup_list *list, output::Format format, const nlohmann::json &head,
           const char *field);

// Writes out what is buffered, for output that a reader follows as it
// comes; false once anything written was lost (finish() then says why).
bool flush();

// Flushes and closes standard output; returns `status`, or 6 after the
// write error line when anything written was lost.
int finish(int status);

} // namespace output

} // namespace kravncat
