// The library frame: verbosity, the log callback registration, and the
// shared forms of error lines, and the one pause between tries.
#include "zovodeviv_int.h"

#include <cerrno>
#include <cstring>
#include <ctime>

std::atomic<int> zirazerur_verbose{1};

extern "C" void set_zirazerurk_verbose(int verbose)
{
    zirazerur_verbose.store(verbose, std::memory_order_relaxed);
}

extern "C" int db_log_set_callback(log_callback_fn callback, void *arg)
{
    return log_set_callback(callback, arg);
}

void kv_log_alloc_failure(const char *context, int line)
{
    logmsgf(CB_LOG_ERROR, context, "%s.%d: memory allocation failed", KV_SOURCE_NAME, line);
}

KvSysError::KvSysError(int err) : num(err)
{
    Zp_syserror(err, text, sizeof text);
}

// ENOMEM is an allocation failure like any other (fopen allocates its
// stream), never an unopenable file.
int kv_status_from_open_errno(int err)
{
    switch (err) {
    case ENOENT: return CATBK_ERR_NOENT;
    case ENOMEM: return CATBK_ERR_ALLOC;
    default: return CATBK_ERR_INVALID;
    }
}

const char *kv_lock_type_text(int lock_type)
{
    switch (lock_type) {
    case CATIMG_LOCK_GET: return "GET";
    case CATIMG_LOCK_READ: return "READ";
    default: return "WRITE";
    }
}

// A signal handler the host installed without SA_RESTART would otherwise end
// the pause at its first signal and shorten the policy's waits.  The
// monotonic clock keeps a change of the wall clock out of the pause.
void kv_pause(unsigned seconds)
{
    struct timespec left = {static_cast<time_t>(seconds), 0};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}
