#include "exit_status.h"

#include "zovodeviv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <kravnbase.h>
#include <vector>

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
    {"1", "the lock was not obtained: busy, or the wait ran out (-E CODE changes it)"},
    {"2", "usage error"},
    {"3", "not found: a client, image, catstore entry, installation root or catalog directory "
          "is missing (library status 227; 12 for a catstore entry of an image list)"},
    {"4", "refused name: the library refuses or cannot parse a client or image name (such as "
          "\"..\" or \"a/b\")"},
    {"5", "damaged catalog: a catstore list line names no file (library status 229), or verify "
          "found failing images"},
    {"6", "system error: an open, lock or I/O failure (library status 11, 12, 26 other than a "
          "refused name, or an errno), or a write error on standard output"},
    {"7", "out of memory (library status 10)"},
    {"126, 127, 128+N", "lock, image-lock: COMMAND could not be run, was not found, or was "
                        "killed by signal N; otherwise the exit status is COMMAND's own"},
};

constexpr std::size_t kIndent = 11; // where the meanings start
constexpr std::size_t kWidth = 79;

// `words` from column `column` on, wrapped at kWidth with kIndent blanks.
std::string wrapped(std::size_t column, const char *words)
{
    std::string text;
    const char *w = words;
    while (*w != '\0') {
        std::size_t len = std::strcspn(w, " ");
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
    std::fprintf(stderr, "kravncat: %s: %s: %s (status %d)\n", subcommand, object.c_str(),
                 text.c_str(), status);
    return exit;
}

int fail_plain(const char *subcommand, const std::string &object, const std::string &text, int exit)
{
    library_log::show_held();
    std::fprintf(stderr, "kravncat: %s: %s: %s\n", subcommand, object.c_str(), text.c_str());
    return exit;
}

} // namespace exit_status

namespace library_log
{

namespace
{

// The operation that logs every refusal and parse failure of a client or
// image name on its way to an image path.
constexpr char kNameRulesContext[] = "cat_image_path";

// A run that fails has a handful of lines to show; a run that logs without
// end (a wait without limit) keeps only the last ones.
constexpr std::size_t kHeldLimit = 200;

Mode mode = Mode::held;
// The few operations a run asks about; a run logs a handful of lines.
std::vector<std::string> spoken;
std::deque<std::string> held;
std::size_t dropped = 0;

const char *level_text(int level)
{
    switch (level) {
    case CB_LOG_DEBUG: return "DEBUG";
    case CB_LOG_INFO: return "INFO";
    case CB_LOG_WARNING: return "WARNING";
    case CB_LOG_ERROR: return "ERROR";
    default: return "CRITICAL";
    }
}

void hold(std::string text)
{
    if (held.size() == kHeldLimit) {
        held.pop_front();
        dropped++;
    }
    held.push_back(std::move(text));
}

// The library reads errno after a call that logged; the line it logged
// must leave errno as it was.
void to_stderr(int level, const char *context, const char *message, void *)
{
    int saved_errno = errno;
    const char *ctx = context != nullptr ? context : "";
    if (!spoke(ctx))
        spoken.emplace_back(ctx);
    if (mode == Mode::verbose)
        std::fprintf(stderr, "kravncat: %s %s: %s\n", level_text(level), ctx, message);
    else if (mode == Mode::held)
        hold(std::string("kravncat: ") + level_text(level) + " " + ctx + ": " + message + "\n");
    errno = saved_errno;
}

} // namespace

void set_mode(Mode m)
{
    mode = m;
}

void route()
{
    db_log_set_callback(to_stderr, nullptr);
}

void show_held()
{
    if (dropped != 0)
        std::fprintf(stderr, "kravncat: (%zu earlier lines of the library not kept)\n", dropped);
    for (const std::string &line : held)
        std::fputs(line.c_str(), stderr);
    drop_held();
}

void drop_held()
{
    held.clear();
    dropped = 0;
}

void forget()
{
    spoken.clear();
}

bool spoke(const char *context)
{
    return std::find(spoken.begin(), spoken.end(), context) != spoken.end();
}

bool name_rules_spoke()
{
    return spoke(kNameRulesContext);
}

} // namespace library_log
