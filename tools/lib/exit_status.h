// kravncat's exit statuses, the same for every subcommand, and its one
// error line per failure: "kravncat: SUBCOMMAND: OBJECT: TEXT (status N)".
#pragma once

#include <string>

namespace kravncat
{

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

} // namespace kravncat
