// COMMAND of lock and image-lock, run as a shell runs a single foreground
// job while the tool holds the lock for it (see job.cpp).
#pragma once

namespace kravncat
{

namespace job
{

// Runs `command` (a null-terminated argv, looked up in PATH) as a job: in
// a process group of its own, with no descriptor but those the tool leaves
// open without close-on-exec and `inherited_fd` (-1: none), which the job
// gets open.  Returns once the whole job has gone: COMMAND and every
// process still in its group, including those COMMAND left behind when it
// exited.  The result is COMMAND's exit status, 126 or 127 when it could
// not be run (after the error line), or 128+N when signal N ended it; in
// that last case ending_signal() gives N.
int run(const char *subcommand, char **command, int inherited_fd = -1);

// The signal that ended COMMAND in the last run(), or 0.
int ending_signal();

// Ends the tool by `sig` with its default action, as COMMAND ended, so that
// a calling shell sees the signal (and stops a loop on ^C).  Returns only
// when the signal's default action does not end a process.
void end_by(int sig);

} // namespace job

} // namespace kravncat
