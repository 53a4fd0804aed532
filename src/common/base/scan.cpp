// scanf with sized targets.  The standard functions trust every target
// pointer blindly; here each target comes with the size of its object, and
// a conversion whose target is of another size fails instead of writing.
#include "kravnbase.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

namespace
{

// The input, one character at a time, with the one character of push-back
// that stdio guarantees.
class Input
{
public:
    explicit Input(const char *text) : text_(text) {}
    explicit Input(FILE *stream) : stream_(stream) {}

    int get()
    {
        int c;
        if (stream_ != nullptr) {
            c = getc(stream_);
        } else {
            c = text_[pos_] != '\0' ? static_cast<unsigned char>(text_[pos_]) : EOF;
            if (c != EOF)
                pos_++;
        }
        if (c != EOF)
            consumed_++;
        return c;
    }

    void unget(int c)
    {
        if (c == EOF)
            return;
        consumed_--;
        if (stream_ != nullptr)
            ungetc(c, stream_);
        else
            pos_--;
    }

    // Skips white space; false at the end of the input.
    bool skip_space()
    {
        int c;
        while ((c = get()) != EOF && isspace(c))
            ;
        unget(c);
        return c != EOF;
    }

    size_t consumed() const { return consumed_; }

private:
    const char *text_ = nullptr;
    FILE *stream_ = nullptr;
    size_t pos_ = 0;
    size_t consumed_ = 0;
};

enum class Step { ok, match_failure, input_failure, bad_target };

// Reads a decimal integer of at most `width` characters (0: no limit).  The
// magnitude is checked against the limit as it grows, so an over-long
// number is a matching failure and never wraps.
Step read_integer(Input &in, size_t width, bool is_signed, unsigned long long limit_pos,
                  unsigned long long limit_neg, bool &negative, unsigned long long &magnitude)
{
    if (!in.skip_space())
        return Step::input_failure;
    if (width == 0)
        width = SIZE_MAX;
    size_t used = 0;
    negative = false;
    int c = in.get();
    if (c == '-' || c == '+') {
        negative = c == '-';
        used++;
        c = in.get();
    }
    magnitude = 0;
    size_t digits = 0;
    const unsigned long long limit = negative ? limit_neg : limit_pos;
    while (used < width && c >= '0' && c <= '9') {
        auto digit = static_cast<unsigned>(c - '0');
        // Checked before it grows, so not even the widest target wraps.
        if (magnitude > (limit - digit) / 10) {
            in.unget(c);
            return Step::match_failure;
        }
        magnitude = magnitude * 10 + digit;
        used++;
        digits++;
        c = in.get();
    }
    in.unget(c);
    // Some input was there (a sign at least), so no digits is a matching
    // failure even at the end of the input.
    if (digits == 0)
        return Step::match_failure;
    if (negative && !is_signed && magnitude != 0)
        return Step::match_failure;
    return Step::ok;
}

int vscan(Input &in, const char *fmt, va_list ap)
{
    int assigned = 0;
    bool converted_any = false;

    for (const char *f = fmt; *f != '\0'; f++) {
        unsigned char fc = static_cast<unsigned char>(*f);
        if (isspace(fc)) {
            in.skip_space();
            continue;
        }
        if (fc != '%' || f[1] == '%') {
            if (fc == '%') {
                f++;
                in.skip_space();
            }
            int c = in.get();
            if (c == EOF)
                return (assigned == 0 && !converted_any) ? EOF : assigned;
            if (c != static_cast<unsigned char>(*f)) {
                in.unget(c);
                return assigned;
            }
            continue;
        }

        f++;
        bool suppress = false;
        if (*f == '*') {
            suppress = true;
            f++;
        }
        size_t width = 0;
        while (*f >= '0' && *f <= '9')
            width = width * 10 + static_cast<size_t>(*f++ - '0');
        bool is_long = false;
        if (*f == 'l') {
            is_long = true;
            f++;
        }
        char conv = *f;
        if (conv == '\0') {
            errno = EINVAL;
            return -1;
        }
        // Only the integers take a length, and %n neither a width nor
        // suppression: what such a directive would do is nobody's promise.
        if ((is_long && conv != 'd' && conv != 'u') || (conv == 'n' && (suppress || width != 0))) {
            errno = EINVAL;
            return -1;
        }

        void *target = nullptr;
        size_t size = 0;
        if (!suppress) {
            target = va_arg(ap, void *);
            size = va_arg(ap, size_t);
            if (target == nullptr) {
                errno = EINVAL;
                return -1;
            }
        }

        switch (conv) {
        case 'n': {
            if (size != sizeof(int)) {
                errno = EINVAL;
                return -1;
            }
            int n = static_cast<int>(in.consumed());
            memcpy(target, &n, sizeof n);
            break;
        }
        case 'd':
        case 'u': {
            size_t want = is_long ? sizeof(long) : sizeof(int);
            if (!suppress && size != want) {
                errno = EINVAL;
                return -1;
            }
            bool is_signed = conv != 'u';
            unsigned long long lim_pos, lim_neg;
            if (is_signed) {
                lim_pos = is_long ? LONG_MAX : INT_MAX;
                lim_neg = is_long ? static_cast<unsigned long long>(LONG_MAX) + 1
                                  : static_cast<unsigned long long>(INT_MAX) + 1;
            } else {
                lim_pos = is_long ? ULONG_MAX : UINT_MAX;
                lim_neg = 0;
            }
            bool negative;
            unsigned long long mag;
            Step s = read_integer(in, width, is_signed, lim_pos, lim_neg, negative, mag);
            if (s == Step::input_failure)
                return (assigned == 0 && !converted_any) ? EOF : assigned;
            if (s != Step::ok)
                return assigned;
            converted_any = true;
            if (suppress)
                break;
            if (is_signed && is_long) {
                long v = negative ? static_cast<long>(0 - mag) : static_cast<long>(mag);
                memcpy(target, &v, sizeof v);
            } else if (is_signed) {
                int v = negative ? static_cast<int>(0 - static_cast<unsigned>(mag))
                                 : static_cast<int>(mag);
                memcpy(target, &v, sizeof v);
            } else if (is_long) {
                unsigned long v = static_cast<unsigned long>(mag);
                memcpy(target, &v, sizeof v);
            } else {
                unsigned v = static_cast<unsigned>(mag);
                memcpy(target, &v, sizeof v);
            }
            assigned++;
            break;
        }
        case 's': {
            // The size is checked before the input, as for every other
            // conversion: a buffer with no room is refused even at the end.
            if (!suppress && size == 0) {
                errno = EINVAL;
                return -1;
            }
            if (!in.skip_space())
                return (assigned == 0 && !converted_any) ? EOF : assigned;
            size_t limit = width != 0 ? width : SIZE_MAX;
            if (!suppress && limit > size - 1)
                limit = size - 1;
            char *out = static_cast<char *>(target);
            size_t n = 0;
            int c;
            while (n < limit && (c = in.get()) != EOF) {
                if (isspace(c)) {
                    in.unget(c);
                    break;
                }
                if (!suppress)
                    out[n] = static_cast<char>(c);
                n++;
            }
            if (!suppress) {
                out[n] = '\0';
                // A word longer than the buffer, with no width to cut it, is
                // refused rather than silently split.
                if (width == 0 || width > size - 1) {
                    c = in.get();
                    in.unget(c);
                    if (c != EOF && !isspace(c)) {
                        errno = ERANGE;
                        return -1;
                    }
                }
            }
            converted_any = true;
            if (!suppress)
                assigned++;
            break;
        }
        case 'c': {
            size_t count = width != 0 ? width : 1;
            if (!suppress && size < count) {
                errno = EINVAL;
                return -1;
            }
            char *out = static_cast<char *>(target);
            for (size_t i = 0; i < count; i++) {
                int c = in.get();
                if (c == EOF)
                    return (assigned == 0 && !converted_any) ? EOF : assigned;
                if (!suppress)
                    out[i] = static_cast<char>(c);
            }
            converted_any = true;
            if (!suppress)
                assigned++;
            break;
        }
        default: errno = EINVAL; return -1;
        }
    }
    return assigned;
}

} // namespace

extern "C" int Zp_sscanf(const char *text, const char *fmt, ...)
{
    if (text == nullptr || fmt == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Input in(text);
    va_list ap;
    va_start(ap, fmt);
    int rc = vscan(in, fmt, ap);
    va_end(ap);
    return rc;
}

extern "C" int Zp_fscanf(FILE *stream, const char *fmt, ...)
{
    if (stream == nullptr || fmt == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Input in(stream);
    va_list ap;
    va_start(ap, fmt);
    int rc = vscan(in, fmt, ap);
    va_end(ap);
    return rc;
}
