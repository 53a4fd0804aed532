// Reading back the tool's JSON name fields: a name whose bytes are not
// valid UTF-8 comes as NAME (with U+FFFD) and NAME_base64 (the exact bytes).
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace kt
{

inline std::string base64_decode(const std::string &text)
{
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned long bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=')
            break;
        bits = (bits << 6) | digits.find(c);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// The exact bytes of the name field `field` of `obj`.
inline std::string name_bytes(const nlohmann::json &obj, const std::string &field)
{
    if (obj.contains(field + "_base64"))
        return base64_decode(obj.at(field + "_base64").get<std::string>());
    return obj.at(field).get<std::string>();
}

} // namespace kt
