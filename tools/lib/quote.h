// Bytes that come from elsewhere (names from the catalog and from clients,
// command lines of other processes, the library's log text) as kravncat
// shows them: quoted for a shell, escaped for a terminal, checked as
// UTF-8, and as base64 where JSON must carry them exactly.
//
// A terminal acts on control bytes: ESC starts sequences that move the
// cursor, clear the screen, set the window title or, on some terminals,
// answer back into the input; BEL, CR and a lone newline rewrite or forge
// what an operator reads.  So nothing the tool writes to standard error
// carries a byte below 0x20 (but the newline that ends its line), DEL, a
// C1 control (U+0080 to U+009F, which some terminals act on as they do on
// ESC sequences), or a byte outside valid UTF-8; each is shown as a
// backslash and three octal digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kravncat
{

namespace quote
{

// The length of the valid UTF-8 sequence at the start of `s`: 1 to 4, or 0
// for an invalid or cut sequence, an overlong form, a surrogate or a code
// point above U+10FFFF (and for an empty `s`).
std::size_t utf8_sequence(std::string_view s);

// `bytes` with each byte outside a valid UTF-8 sequence replaced by U+FFFD;
// `*valid` tells whether nothing was replaced.
std::string utf8_or_replacement(std::string_view bytes, bool *valid);

// Standard base64 (RFC 4648), padded.
std::string base64(std::string_view bytes);

// A name as text output and error lines show it: as it is when every byte
// is safe in a shell word, else in single quotes ('sp ace', with ' as
// '\''), or as $'...' with backslash escapes when it holds a control
// character (C1 included) or a byte outside valid UTF-8 ($'new\nline',
// $'caf\351').  A line of text output is then always one name, and pasting
// it into a shell gives the exact bytes back.
std::string shell(std::string_view name);

// A line the tool wrote itself, made safe for a terminal: every control
// byte, DEL, C1 control and byte outside valid UTF-8 as \ooo.  Backslashes
// stay as they are, so that names quoted with shell() inside it still
// paste back exactly.
std::string terminal(std::string_view text);

// Text from elsewhere (the library's log lines) made safe for a terminal as
// terminal() does, with a backslash shown as \\ so that an escape is never
// mistaken for the same characters in the text.
std::string foreign(std::string_view text);

} // namespace quote

} // namespace kravncat
