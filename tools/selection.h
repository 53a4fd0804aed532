// The catalog backup selection as start-backup and backup take it.
#pragma once

#include "cli.h"
#include "zovodeviv.h"

#include <ctime>
#include <memory>

namespace kravncat
{

// What the selection is called and when it is taken: --time, --label,
// --name and --schedule.
struct Selection {
    int time = static_cast<int>(std::time(nullptr));
    const char *label = "kravncat";
    const char *name = "catalog";
    const char *schedule = "FULL";
};

constexpr int kTimeOption = cli::kLongOnly + 1;
constexpr int kLabelOption = cli::kLongOnly + 2;
constexpr int kNameOption = cli::kLongOnly + 3;
constexpr int kScheduleOption = cli::kLongOnly + 4;
inline const option kSelectionOptions[] = {
    {"time", required_argument, nullptr, kTimeOption},
    {"label", required_argument, nullptr, kLabelOption},
    {"name", required_argument, nullptr, kNameOption},
    {"schedule", required_argument, nullptr, kScheduleOption},
};

// Takes the option `c` when it is one of those: true when it was taken;
// false for any other option, or after opts.fail() for a bad --time
// (`*bad` set).
bool take_selection_option(cli::Options &opts, int c, Selection *sel, bool *bad);

struct SessionEnd {
    void operator()(db_bkup_session *s) const { db_endBackup(s); }
};
using Session = std::unique_ptr<db_bkup_session, SessionEnd>;

// The selection passes over missing directories without a word, so a
// missing installation root or catalog directory would give a short list
// and success: both are looked at first.  -1 when they are there, else the
// exit status after the error line of `subcommand`.
int check_selection_root(const char *subcommand);

// The error line of `subcommand` for a selection that failed with
// `status`; returns the exit status.
int selection_failure(const char *subcommand, int status);

} // namespace kravncat
