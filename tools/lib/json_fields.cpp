#include "json_fields.h"

#include "output.h"

namespace kravncat
{

namespace json_fields
{

void put_name(nlohmann::json &obj, const char *field, const char *bytes)
{
    bool valid = true;
    obj[field] = output::utf8_or_replacement(bytes, &valid);
    if (!valid)
        obj[std::string(field) + "_base64"] = output::base64(bytes);
}

void put_names(nlohmann::json &obj, const char *field, const std::vector<std::string> &names)
{
    nlohmann::json text = nlohmann::json::array();
    nlohmann::json bytes = nlohmann::json::array();
    bool all_valid = true;
    for (const std::string &name : names) {
        bool valid = true;
        text.push_back(output::utf8_or_replacement(name, &valid));
        bytes.push_back(output::base64(name));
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
