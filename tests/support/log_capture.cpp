/*
 * Gathers what the library logs in a vector that the callback and the readers share under one
 * mutex. The searches run on the copy that lines() returns, so the lock is held only while copying
 * and lines logged later are not seen.
 */
#include "log_capture.h"

#include "alloc_fault.h"
#include "zovodeviv.h"

#include <regex>
#include <sstream>

namespace kt
{

std::ostream &operator<<(std::ostream &os, const LogLine &l)
{
    return os << "{" << l.level << ", \"" << l.context << "\", \"" << l.message << "\"}";
}

LogCapture::LogCapture()
{
    lines_.reserve(64);
    db_log_set_callback(&LogCapture::callback, this);
}

LogCapture::~LogCapture()
{
    db_log_set_callback(nullptr, nullptr);
}

bool is_alloc_line(const std::string &message)
{
    // The whole message has to match: "../zovodeviv.120: memory allocation failed" does, the same
    // text with anything before or after it does not.
    static const std::regex line(R"(\.\./zovodeviv\.[0-9]+: memory allocation failed)");
    return std::regex_match(message, line);
}

void LogCapture::callback(int level, const char *context, const char *message, void *arg)
{
    // Stands before the strings and the vector growth below, which can allocate.
    AllocSuspend quiet;
    auto *self = static_cast<LogCapture *>(arg);
    std::lock_guard<std::mutex> g(self->mu_);
    // A null pointer is recorded as the text "(null)", because a std::string must not be built
    // from one.
    self->lines_.push_back(LogLine{level, context != nullptr ? context : "(null)",
                                   message != nullptr ? message : "(null)"});
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

std::vector<LogLine> LogCapture::of(const std::string &context) const
{
    std::vector<LogLine> out;
    for (const auto &l : lines())
        if (l.context == context)
            out.push_back(l);
    return out;
}

size_t LogCapture::count(int level, const std::string &context, const std::string &message) const
{
    size_t n = 0;
    for (const auto &l : lines())
        if (l.level == level && l.context == context && l.message == message)
            n++;
    return n;
}

size_t LogCapture::count_containing(const std::string &fragment) const
{
    size_t n = 0;
    for (const auto &l : lines())
        if (l.message.find(fragment) != std::string::npos)
            n++;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
}

std::string LogCapture::dump() const
{
    std::ostringstream s;
    for (const auto &l : lines())
        s << "  " << l << "\n";
    return s.str();
}

} // namespace kt
