/*
 * Stores names in JSON objects and reads them back without losing bytes that are not UTF-8.
 * put_name and put_names write readable text and add a base64 copy only when that text had to be
 * altered; get_name goes the other way and prefers the copy. field does the lookup for both steps
 * of get_name, and two small helpers turn unknown numbers and empty text into null.
 */
#include "json_fields.h"

#include "quote.h"

namespace kravncat
{

namespace json_fields
{

namespace
{

// The bytes of standard padded base64, or false for anything else.
bool unbase64(std::string_view text, std::string *out)
{
    auto value = [](char c) {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    if (text.size() % 4 != 0)
        return false;
    // Up to two '=' at the very end count as padding; one anywhere else reaches value(), which
    // gives -1 and fails the text.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
        pad++;
    out->clear();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned long v = 0;
        for (std::size_t k = 0; k < 4; k++) {
            bool padding = i + k >= text.size() - pad;
            int d = padding ? 0 : value(text[i + k]);
            if (d < 0)
                return false;
            v = (v << 6) | static_cast<unsigned long>(d);
        }
        // A padded last group yields fewer bytes: "TWE=" has pad 1, its values 19, 22, 4 and 0
        // make 0x4D6100, and n = 2 keeps 0x4D and 0x61, "Ma".
        std::size_t n = i + 4 == text.size() ? 3 - pad : 3;
        for (std::size_t k = 0; k < n; k++)
            *out += static_cast<char>((v >> (16 - 8 * k)) & 0xff);
    }
    return true;
}

} // namespace

const nlohmann::json *field(const nlohmann::json &obj, const char *key)
{
    if (!obj.is_object() || !obj.contains(key))
        return nullptr;
    return &obj[key];
}

bool get_name(const nlohmann::json &obj, const char *name, std::string *bytes)
{
    std::string exact_key = std::string(name) + "_base64";
    // A base64 sibling decides alone: when it is malformed the call fails rather than fall back to
    // the plain text, which may hold replacement characters.
    if (const nlohmann::json *exact = field(obj, exact_key.c_str()))
        return exact->is_string() && unbase64(exact->get<std::string>(), bytes);
    const nlohmann::json *plain = field(obj, name);
    if (plain == nullptr || !plain->is_string())
        return false;
    *bytes = plain->get<std::string>();
    return true;
}

void put_name(nlohmann::json &obj, const char *field, const char *bytes)
{
    bool valid = true;
    obj[field] = quote::utf8_or_replacement(bytes, &valid);
    if (!valid)
        obj[std::string(field) + "_base64"] = quote::base64(bytes);
}

void put_names(nlohmann::json &obj, const char *field, const std::vector<std::string> &names)
{
    nlohmann::json text = nlohmann::json::array();
    nlohmann::json bytes = nlohmann::json::array();
    bool all_valid = true;
    for (const std::string &name : names) {
        bool valid = true;
        text.push_back(quote::utf8_or_replacement(name, &valid));
        bytes.push_back(quote::base64(name));
        all_valid = all_valid && valid;
    }
    obj[field] = text;
    if (!all_valid)
        obj[std::string(field) + "_base64"] = bytes;
}

nlohmann::json number_or_null(long long n, bool known)
{
    return known ? nlohmann::json(n) : nlohmann::json(nullptr);
}

nlohmann::json text_or_null(const std::string &text)
{
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

} // namespace json_fields

} // namespace kravncat
