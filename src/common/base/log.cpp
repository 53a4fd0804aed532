// Logging: one line per call, to the host's callback when one is set, to
// standard error otherwise.
#include "kravnbase.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

struct Sink {
    log_callback_fn callback;
    void *arg;
};

// A callback may itself log (or be replaced from another thread), so the
// pair is copied under the mutex and called outside it.
pthread_mutex_t sink_mutex = PTHREAD_MUTEX_INITIALIZER;
Sink sink = {nullptr, nullptr};

Sink current_sink()
{
    pthread_mutex_lock(&sink_mutex);
    Sink s = sink;
    pthread_mutex_unlock(&sink_mutex);
    return s;
}

const char *level_name(int level)
{
    switch (level) {
    case 2: return "DEBUG";
    case 4: return "INFO";
    case 8: return "WARNING";
    case 16: return "ERROR";
    case 32: return "CRITICAL";
    default: return nullptr;
    }
}

void default_sink(int level, const char *context, const char *message)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    char stamp[40] = "";
    if (localtime_r(&tv.tv_sec, &tm) != nullptr)
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    char zone[8] = "";
    strftime(zone, sizeof zone, "%z", &tm);

    char unknown[16];
    const char *name = level_name(level);
    if (name == nullptr) {
        snprintf(unknown, sizeof unknown, "LEVEL%d", level);
        name = unknown;
    }
    // One fprintf per line: stdio locks the stream for the call, so lines
    // of concurrent threads never interleave.
    fprintf(stderr, "%s.%03ld%s [%ld] %s %s: %s\n", stamp, static_cast<long>(tv.tv_usec / 1000),
            zone, static_cast<long>(getpid()), name, context != nullptr ? context : "", message);
}

void deliver(int level, const char *context, const char *message)
{
    Sink s = current_sink();
    if (s.callback != nullptr)
        s.callback(level, context, message, s.arg);
    else
        default_sink(level, context, message);
}

} // namespace

extern "C" int log_set_callback(log_callback_fn callback, void *arg)
{
    pthread_mutex_lock(&sink_mutex);
    sink.callback = callback;
    sink.arg = callback != nullptr ? arg : nullptr;
    pthread_mutex_unlock(&sink_mutex);
    return 0;
}

extern "C" void logmsg(int level, const char *message, const char *context)
{
    deliver(level, context, message != nullptr ? message : "");
}

// Most lines fit the stack buffer, so logging does not allocate; a longer
// line is formatted again on the heap.  Only when that allocation fails is
// the line cut, and then visibly.
extern "C" void logmsgf(int level, const char *context, const char *fmt, ...)
{
    static const char cut_mark[] = " [...]";
    char stack_buf[4096];
    va_list ap;

    va_start(ap, fmt);
    int n = vsnprintf(stack_buf, sizeof stack_buf, fmt, ap);
    va_end(ap);
    if (n < 0) {
        deliver(level, context, fmt);
        return;
    }
    if (static_cast<size_t>(n) < sizeof stack_buf) {
        deliver(level, context, stack_buf);
        return;
    }
    char *heap_buf = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (heap_buf == nullptr) {
        memcpy(stack_buf + sizeof stack_buf - sizeof cut_mark, cut_mark, sizeof cut_mark);
        deliver(level, context, stack_buf);
        return;
    }
    va_start(ap, fmt);
    vsnprintf(heap_buf, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    deliver(level, context, heap_buf);
    free(heap_buf);
}
