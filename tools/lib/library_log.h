// The library's log lines as kravncat shows them: held until a failure,
// shown as they come (-v) or never (-q).
#pragma once

namespace kravncat
{

namespace library_log
{

// What becomes of the library's log lines: held and shown only when the run
// fails (the default), shown as they come (-v), or never shown (-q).
enum class Mode { held, verbose, quiet };
void set_mode(Mode mode);

// Routes the library's log lines through the mode as "kravncat: LEVEL
// CONTEXT: MESSAGE" and keeps track of which operations spoke, so that a
// failure can be told by the library's own account of it.
void route();

// Writes the held lines to standard error and forgets them; every error
// line of the tool comes after them.
void show_held();
// Forgets the held lines: what led to a success, or to an outcome the
// caller asked for (a busy lock under -n), is no failure's account.
void drop_held();

// Forgets which operations spoke.
void forget();
// True when the operation `context` logged a line since forget().
bool spoke(const char *context);

// True when the image path rules spoke since forget(): the client or image
// name was refused or could not be parsed.
bool name_rules_spoke();

} // namespace library_log

} // namespace kravncat
