#include "library_log.h"

#include "quote.h"
#include "zovodeviv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <kravnbase.h>
#include <string>
#include <vector>

namespace kravncat
{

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
// must leave errno as it was.  Its text is the library's own, names of
// clients and images included, byte for byte; what reaches the terminal is
// escaped here, in the tool (quote.h).
void to_stderr(int level, const char *context, const char *message, void *)
{
    int saved_errno = errno;
    const char *ctx = context != nullptr ? context : "";
    if (!spoke(ctx))
        spoken.emplace_back(ctx);
    if (mode != Mode::quiet) {
        std::string line = std::string("kravncat: ") + level_text(level) + " " +
                           quote::foreign(ctx) + ": " +
                           quote::foreign(message != nullptr ? message : "") + "\n";
        if (mode == Mode::verbose)
            std::fputs(line.c_str(), stderr);
        else
            hold(std::move(line));
    }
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

} // namespace kravncat
