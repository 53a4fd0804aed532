// Every log line the library writes, as the host's callback receives it.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace kt
{

struct LogLine {
    int level;
    std::string context;
    std::string message;
    bool operator==(const LogLine &o) const
    {
        return level == o.level && context == o.context && message == o.message;
    }
};

std::ostream &operator<<(std::ostream &os, const LogLine &l);

// Registers itself through db_log_set_callback for its lifetime (one at a
// time) and records each line.  Recording does not count as an allocation of
// the code under an AllocScope.
// "%s.%d: memory allocation failed" with the library's source name and a line.
bool is_alloc_line(const std::string &message);

class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    // The lines of one context, in order.
    std::vector<LogLine> of(const std::string &context) const;
    size_t count(int level, const std::string &context, const std::string &message) const;
    bool has(int level, const std::string &context, const std::string &message) const
    {
        return count(level, context, message) != 0;
    }
    // Lines whose message contains `fragment`.
    size_t count_containing(const std::string &fragment) const;
    bool empty() const { return lines().empty(); }
    void clear();
    // All lines, one per row, for failure messages.
    std::string dump() const;

private:
    static void callback(int level, const char *context, const char *message, void *arg);
    mutable std::mutex mu_;
    std::vector<LogLine> lines_;
};

} // namespace kt
