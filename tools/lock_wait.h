// How long a subcommand waits for a busy lock: -n, -w SECONDS or neither.
//
// A bounded wait is a wait without limit in the kernel (the library's lock
// call with no tries limit blocks in F_SETLKW) that a timer cuts at the
// deadline, so the waiter gets the lock the moment its holder lets go, not
// at the next of a series of tries (see lock_wait.cpp).
#pragma once

#include "cli.h"

#include <string>

namespace kravncat
{

namespace lock_wait
{

struct Wait {
    // none: the subcommand's own default (lock: no limit; the image
    // commands: the configured IMAGE_LOCK_TRY_COUNT and _DELAY).
    enum class Kind { none, once, bounded } kind = Kind::none;
    double seconds = 0;

    bool given() const { return kind != Kind::none; }
    // The library's tries: one for -n (and -w 0), none (a wait without
    // limit, which a Deadline bounds) otherwise.
    int attempts() const;
};

// The options every waiting subcommand takes, for getopt and getopt_long.
constexpr char kShortOptions[] = "nw:";
inline const option kNonblock = {"nonblock", no_argument, nullptr, 'n'};
inline const option kWaitOption = {"wait", required_argument, nullptr, 'w'};

// Takes -n or -w (`c`); false after opts.fail() for a bad value or both.
bool set(cli::Options &opts, int c, Wait *wait);

// The timer of one bounded wait: from construction until destruction, a
// SIGALRM at the deadline interrupts the blocking lock call.  Nothing is
// armed for -n, for -w 0 or without a limit.
class Deadline
{
public:
    explicit Deadline(const Wait &wait);
    ~Deadline();
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

    // True once the deadline has passed.
    bool expired() const;

private:
    bool armed_ = false;
    void *timer_ = nullptr;
};

// On a terminal, a wait that lasts more than about a second says once, on
// standard error, who holds the lock file `path` (pid, command line) and
// how: "kravncat: SUBCOMMAND: OBJECT: waiting for pid N, which holds a
// write lock: COMMAND LINE".  From construction until destruction; a
// thread of its own looks, with every signal blocked, so that the
// deadline's SIGALRM still reaches the waiting thread.  Destroy it before
// forking.
class Notice
{
public:
    Notice(const char *subcommand, const std::string &object, const std::string &path,
           const Wait &wait);
    ~Notice();
    Notice(const Notice &) = delete;
    Notice &operator=(const Notice &) = delete;

private:
    struct State;
    State *state_ = nullptr;
};

// Whether a lock call that failed with `err` was refused because another
// process holds the lock (or held it until the deadline): busy, not a
// failure of the lock call itself.
bool busy(int err, const Deadline &deadline);

// "the lock call failed: REASON".
std::string failure_text(int err);

} // namespace lock_wait

} // namespace kravncat
