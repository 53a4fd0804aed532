/*
 * Turns byte strings into shell words, escaped terminal text, repaired UTF-8 or base64. Except for
 * base64(), the work rests on utf8_sequence(): loops copy or escape as many bytes as it returns,
 * and take a 0 as one bad byte, so they keep advancing and try again at the next byte. shell()
 * picks the plainest of three forms that holds the name; terminal() and foreign() share
 * escaped_text().
 */
#include "quote.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kravncat
{

namespace quote
{

namespace
{

unsigned char byte_at(std::string_view s, std::size_t i)
{
    return static_cast<unsigned char>(s[i]);
}

// Whether the valid sequence of `len` bytes at the start of `s` is a
// control character: C0, DEL, or C1 (U+0080 to U+009F, 0xc2 0x80-0x9f).
bool is_control(std::string_view s, std::size_t len)
{
    // `len` is a non-zero result of utf8_sequence(), so a second byte is at least 0x80 and only
    // its upper bound is tested: 0xc2 0x85 is a control, 0xc2 0xa0 is not.
    unsigned char b = byte_at(s, 0);
    return (len == 1 && (b < 0x20 || b == 0x7f)) || (len == 2 && b == 0xc2 && byte_at(s, 1) < 0xa0);
}

void append_octal(std::string &out, unsigned char c)
{
    // Three digits every time, so that a digit following in the text is not taken into the escape:
    // ESC and then 1 give \0331.
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    out += octal;
}

// Every byte of a control character or of an invalid sequence as \ooo;
// `backslash` is what a backslash becomes.
std::string escaped_text(std::string_view text, std::string_view backslash)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::string_view rest = text.substr(i);
        std::size_t len = utf8_sequence(rest);
        if (len == 0 || is_control(rest, len)) {
            // A bad byte is taken alone, a control character whole: U+0085 becomes \302\205.
            std::size_t n = std::max<std::size_t>(len, 1);
            for (std::size_t k = 0; k < n; k++)
                append_octal(out, byte_at(rest, k));
            i += n;
        } else if (rest[0] == '\\') {
            out += backslash;
            i++;
        } else {
            out.append(rest.substr(0, len));
            i += len;
        }
    }
    return out;
}

// Bytes a shell word may hold as they are; anything else asks for quotes.
bool shell_safe(unsigned char c)
{
    // strchr also finds the terminating NUL of its string, so without the test before it a zero
    // byte would pass as safe.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("%+,-./:=@_", c) != nullptr);
}

// Whether `name` needs $'...': a control character or invalid UTF-8.
bool needs_escapes(std::string_view name)
{
    for (std::size_t i = 0; i < name.size();) {
        std::size_t len = utf8_sequence(name.substr(i));
        if (len == 0 || is_control(name.substr(i), len))
            return true;
        i += len;
    }
    return false;
}

std::string dollar_quoted(std::string_view name)
{
    std::string out = "$'";
    for (std::size_t i = 0; i < name.size();) {
        std::string_view rest = name.substr(i);
        unsigned char c = byte_at(rest, 0);
        std::size_t len = utf8_sequence(rest);
        // Looked up before the control check, so that a newline becomes \n and not \012. The quote
        // and the backslash are no controls, but bare they would end the string or start an
        // escape.
        const char *named = c == '\n'   ? "\\n"
                            : c == '\t' ? "\\t"
                            : c == '\r' ? "\\r"
                            : c == '\'' ? "\\'"
                            : c == '\\' ? "\\\\"
                                        : nullptr;
        if (named != nullptr) {
            out += named;
            i++;
        } else if (len == 0 || is_control(rest, len)) {
            std::size_t n = std::max<std::size_t>(len, 1);
            for (std::size_t k = 0; k < n; k++)
                append_octal(out, byte_at(rest, k));
            i += n;
        } else {
            out.append(rest.substr(0, len));
            i += len;
        }
    }
    return out + "'";
}

} // namespace

std::size_t utf8_sequence(std::string_view s)
{
    if (s.empty())
        return 0;
    unsigned char b = byte_at(s, 0);
    // 0x80 to 0xbf only continue a sequence, 0xc0 and 0xc1 could only start overlong forms, and
    // 0xf5 and up lie beyond U+10FFFF.
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xc2 && b <= 0xdf ? 2
                      : b >= 0xe0 && b <= 0xef ? 3
                      : b >= 0xf0 && b <= 0xf4 ? 4
                                               : 0;
    if (len == 0 || len > s.size())
        return 0;
    for (std::size_t i = 1; i < len; i++)
        if ((byte_at(s, i) & 0xc0) != 0x80)
            return 0;
    // Overlong forms, surrogates and code points above U+10FFFF.
    unsigned char b1 = len > 1 ? byte_at(s, 1) : 0;
    // The second byte alone decides: 0xed 0xa0 would start U+D800, and 0xf4 0x90 would start
    // U+110000.
    if ((b == 0xe0 && b1 < 0xa0) || (b == 0xed && b1 > 0x9f) || (b == 0xf0 && b1 < 0x90) ||
        (b == 0xf4 && b1 > 0x8f))
        return 0;
    return len;
}

std::string utf8_or_replacement(std::string_view bytes, bool *valid)
{
    std::string out;
    out.reserve(bytes.size());
    *valid = true;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len = utf8_sequence(bytes.substr(i));
        // One replacement for each bad byte, not for each run: a cut 0xe2 0x82 at the end gives
        // two.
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
            v = (v << 8) | (k < n ? byte_at(bytes, i + k) : 0u);
        // n input bytes fill n + 1 digits and '=' takes the rest: "M" (0x4d) makes v 0x4d0000,
        // whose digits 19 and 16 give "TQ==".
        for (std::size_t k = 0; k < 4; k++)
            out += k <= n ? digits[(v >> (18 - 6 * k)) & 0x3f] : '=';
    }
    return out;
}

std::string shell(std::string_view name)
{
    // An empty name must go on to the quotes and become '', since a bare empty word would vanish
    // from a command line.
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return shell_safe(static_cast<unsigned char>(c));
        }))
        return std::string(name);
    if (needs_escapes(name))
        return dollar_quoted(name);
    std::string out = "'";
    for (char c : name)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string terminal(std::string_view text)
{
    return escaped_text(text, "\\");
}

std::string foreign(std::string_view text)
{
    return escaped_text(text, "\\\\");
}

} // namespace quote

} // namespace kravncat
