/*
 * Maps library statuses to the tool's exit statuses, prints its error lines and lays out the exit
 * status table for the help. The fail that takes only a status looks up the text and exit status
 * and passes both to the longer one. The printing functions return the exit status, so a caller
 * can report and return in one statement. The table is plain text apart from the mapping: a change
 * in from_library has to be made in kTable as well.
 */
#include "exit_status.h"
#include "library_log.h"
#include "quote.h"

#include "zovodeviv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <kravnbase.h>

namespace kravncat
{

namespace exit_status
{

namespace
{

struct Row {
    const char *status;
    const char *meaning;
};

// One meaning a row; table_text() wraps it.
constexpr Row kTable[] = {
    {"0", "success"},
    {"1", "the lock was not obtained: busy, or the wait ran out (-E CODE changes it); for "
          "restore, another restore is running in DIR"},
    {"2", "usage error"},
    {"3", "not found: a client, image, catstore entry, installation root or catalog directory "
          "is missing (library status 227; 12 for a catstore entry of an image list)"},
    {"4", "refused name: the library refuses or cannot parse a client or image name (such as "
          "\"..\" or \"a/b\")"},
    {"5", "damaged catalog: a catstore list line names no file (library status 229), verify "
          "found failing images, backup left a damaged image out, or an archive failed "
          "verify-archive or restore"},
    {"6", "system error: an open, lock or I/O failure (library status 11, 12, 26 other than a "
          "refused name, or an errno), or a write error on standard output"},
    {"7", "out of memory (library status 10)"},
    {"126, 127, 128+N", "lock, image-lock: COMMAND could not be run, was not found, or was "
                        "killed by signal N (then kravncat itself ends by signal N, which a "
                        "shell shows as 128+N); otherwise the exit status is COMMAND's own"},
};

// Equals the width of the head in table_text: 2 blanks, a status padded to 7, 2 blanks. Change the
// two together.
constexpr std::size_t kIndent = 11; // where the meanings start
constexpr std::size_t kWidth = 79;

// `words` from column `column` on, wrapped at kWidth with kIndent blanks.
std::string wrapped(std::size_t column, const char *words)
{
    std::string text;
    const char *w = words;
    while (*w != '\0') {
        std::size_t len = std::strcspn(w, " ");
        // At the indent a word is placed whatever its length, so one too long for a line overruns
        // it instead of leaving a blank line first.
        if (column + len > kWidth && column > kIndent) {
            text += "\n" + std::string(kIndent, ' ');
            column = kIndent;
        } else if (w != words) {
            text += ' ';
            column++;
        }
        text.append(w, len);
        column += len;
        w += len;
        w += std::strspn(w, " ");
    }
    return text;
}

} // namespace

std::string table_text()
{
    std::string text = "Exit status:\n";
    for (const Row &row : kTable) {
        char head[32];
        // %-7s pads but never cuts: "126, 127, 128+N" makes a head of 19 columns, so wrapped() is
        // given the real length, not kIndent.
        std::snprintf(head, sizeof head, "  %-7s  ", row.status);
        text += head;
        text += wrapped(std::strlen(head), row.meaning) + "\n";
    }
    return text;
}

int from_library(int status)
{
    switch (status) {
    case CATBK_OK: return kSuccess;
    case CATBK_ERR_ALLOC: return kNoMemory;
    case CATBK_ERR_NOENT: return kNotFound;
    case CATBK_ERR_LIST_ENTRY: return kDamaged;
    // Errno values and unlisted statuses end here too. kRefusedName never comes from this mapping;
    // a caller that wants it passes it to the longer fail.
    default: return kSystem;
    }
}

int from_image_list(int status)
{
    return status == CATBK_ERR_OPEN ? kNotFound : from_library(status);
}

int fail(const char *subcommand, const std::string &object, int status)
{
    return fail(subcommand, object, getECmsg(status), status, from_library(status));
}

int fail(const char *subcommand, const std::string &object, const std::string &text, int status,
         int exit)
{
    library_log::show_held();
    // The quoted temporaries live until the call ends, so their c_str() pointers stay valid while
    // it prints.
    std::fprintf(stderr, "kravncat: %s: %s: %s (status %d)\n", subcommand,
                 quote::terminal(object).c_str(), quote::terminal(text).c_str(), status);
    return exit;
}

int fail_plain(const char *subcommand, const std::string &object, const std::string &text, int exit)
{
    library_log::show_held();
    // OBJECT is quoted by the caller; either part may still carry a byte
    // from elsewhere, which never reaches a terminal raw.
    std::fprintf(stderr, "kravncat: %s: %s: %s\n", subcommand, quote::terminal(object).c_str(),
                 quote::terminal(text).c_str());
    return exit;
}

} // namespace exit_status

} // namespace kravncat
