// kravncat's exit statuses, the same for every subcommand, and its one
// error line per failure: "kravncat: SUBCOMMAND: OBJECT: TEXT (status N)".
#pragma once

#include <string>

namespace exit_status
{

constexpr int kSuccess = 0;
constexpr int kLockNotObtained = 1; // lock, image-lock: -E changes it
constexpr int kUsage = 2;
constexpr int kNotFound = 3;
constexpr int kRefusedName = 4;
constexpr int kDamaged = 5;
constexpr int kSystem = 6;
constexpr int kNoMemory = 7;
constexpr int kCannotRun = 126;
constexpr int kCommandNotFound = 127;
constexpr int kSignalBase = 128;

// The table as `kravncat --help` prints it.
std::string table_text();

// The exit status for a library status (CATBK_*).
int from_library(int status);

// The same for the image list requests (db_getImgBackupList): an image is
// only ever opened for reading there, so 12 says a catstore entry exists
// under none of its names.
int from_image_list(int status);

// Prints the error line with TEXT from getECmsg and returns the exit
// status for `status`.
int fail(const char *subcommand, const std::string &object, int status);
// The same with the exit status and text given.
int fail(const char *subcommand, const std::string &object, const std::string &text, int status,
         int exit);
// A line without a library status: "kravncat: SUBCOMMAND: OBJECT: TEXT".
int fail_plain(const char *subcommand, const std::string &object, const std::string &text,
               int exit);

} // namespace exit_status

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
