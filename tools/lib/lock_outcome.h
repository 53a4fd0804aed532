// What a failed lock or lock-file open means for the run: the one errno
// switch every command decides by.
//
// Busy is the catalog's normal state: another process holds the lock, or
// held it until a bounded wait's deadline cut the wait (EINTR).  Running
// out of descriptors is the process's state, not the image's: the next
// image or the next try meets the same limit, so a command ends at once
// rather than retrying image after image.
#pragma once

namespace kravncat
{

namespace lock_outcome
{

enum class Outcome {
    busy,      // another process holds it: wait, count it, or end with 1
    exhausted, // no descriptor left in the process or the system: end with 6
    failed,    // the call itself failed: a system error of this file
};

// `err` is the errno of the failed call; `deadline_expired` whether a
// bounded wait's deadline has passed.
Outcome of(int err, bool deadline_expired);

// "too many open files" and the like, for the line that ends the run.
const char *exhausted_text(int err);

} // namespace lock_outcome

} // namespace kravncat
