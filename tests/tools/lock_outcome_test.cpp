/*
 * Checks, row by row, how the errno of a failed lock and the expired flag together select busy,
 * exhausted or failed.
 */
#include "lock_outcome.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace
{

using kravncat::lock_outcome::Outcome;

// The one decision every command takes on a failed lock or lock-file open.
TEST(LockOutcome, TellsBusyFromExhaustedFromFailed)
{
    // EINTR is the one errno listed with both flags: busy when expired, failed when not. ENFILE
    // stays exhausted even with the flag set.
    struct Case {
        int err;
        bool expired;
        Outcome outcome;
    } const cases[] = {
        {EAGAIN, false, Outcome::busy},      {EACCES, false, Outcome::busy},
        {EINTR, true, Outcome::busy},        {EINTR, false, Outcome::failed},
        {EMFILE, false, Outcome::exhausted}, {ENFILE, true, Outcome::exhausted},
        {EBADF, false, Outcome::failed},     {ENOLCK, false, Outcome::failed},
        {EDEADLK, false, Outcome::failed},   {0, false, Outcome::failed},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kravncat::lock_outcome::of(c.err, c.expired), c.outcome) << c.err;
}

} // namespace
