// The JSON vocabulary of the tool's documents, the same in every
// subcommand.
//
// Names: a name field NAME always holds a string.  When the name's bytes
// are valid UTF-8 the string is the name exactly; otherwise every byte
// that is not part of a valid UTF-8 sequence becomes U+FFFD in NAME, and a
// sibling field NAME_base64 holds the exact bytes (standard base64,
// padded).  A list of names NAME is an array of such strings, with
// NAME_base64 an array of every name's exact bytes, in the same order,
// when any one of them is not UTF-8.
//
// Values that may be unknown (a pid, an end of range, a type) are null
// then, never a made-up number or an empty string.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kravncat
{

namespace json_fields
{

// Sets obj[field] (and obj[field + "_base64"] when needed) for a name.
void put_name(nlohmann::json &obj, const char *field, const char *bytes);
// Sets obj[field] to an array of names (and obj[field + "_base64"] when
// any of them needs it).
void put_names(nlohmann::json &obj, const char *field, const std::vector<std::string> &names);

// The exact bytes of the name obj[field] as put_name wrote it (through
// field + "_base64" when present); false when the field is missing or not a
// string, or the base64 text is malformed.
bool get_name(const nlohmann::json &obj, const char *field, std::string *bytes);
// obj[key] when obj is an object that has it, else null.
const nlohmann::json *field(const nlohmann::json &obj, const char *key);

// `n`, or null when it is not `known`.
nlohmann::json number_or_null(long long n, bool known);
// `text`, or null for the empty text.
nlohmann::json text_or_null(const std::string &text);

} // namespace json_fields

} // namespace kravncat
