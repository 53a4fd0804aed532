/*
 * Sorts the errno of a failed lock or open into an outcome, and words the two descriptor limits.
 */
#include "lock_outcome.h"

#include <cerrno>
#include <cstring>

namespace kravncat
{

namespace lock_outcome
{

Outcome of(int err, bool deadline_expired)
{
    switch (err) {
    case EAGAIN:
    case EACCES: return Outcome::busy;
    // Without an expired deadline an interrupted call says nothing about a holder.
    case EINTR: return deadline_expired ? Outcome::busy : Outcome::failed;
    case EMFILE:
    case ENFILE: return Outcome::exhausted;
    default: return Outcome::failed;
    }
}

const char *exhausted_text(int err)
{
    return err == ENFILE ? "too many open files in the system" : "too many open files";
}

} // namespace lock_outcome

} // namespace kravncat
