// The catalog backup selection as start-backup and backup take it.
#pragma once

namespace kravncat
{

// The selection passes over missing directories without a word, so a
// missing installation root or catalog directory would give a short list
// and success: both are looked at first.  -1 when they are there, else the
// exit status after the error line of `subcommand`.
int check_selection_root(const char *subcommand);

// The error line of `subcommand` for a selection that failed with
// `status`; returns the exit status.
int selection_failure(const char *subcommand, int status);

} // namespace kravncat
