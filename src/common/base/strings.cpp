// Bounded string functions.
#include "kravnbase.h"

#include <stdarg.h>
#include <string.h>

// Keeps text within the caller's buffer and makes a cut detectable: Zp_snprintf turns vsnprintf's
// wanted length into -1, while the copy and append functions return that length. Zp_strlcat and
// Zp_syserror both copy through Zp_strlcpy.
extern "C" int Zp_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    if (buf == nullptr || size == 0)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    if (static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

extern "C" size_t Zp_strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (size != 0) {
        // For size 4 and "abcdef", copies "abc" and returns 6.
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

extern "C" size_t Zp_strlcat(char *dst, const char *src, size_t size)
{
    size_t dlen = strnlen(dst, size);
    // No terminator within `size` means no room to append, so `dst` stays untouched.
    if (dlen == size)
        return size + strlen(src);
    return dlen + Zp_strlcpy(dst + dlen, src, size - dlen);
}

namespace
{
// strerror_r comes in two shapes; overloads pick whichever the C library has.
[[maybe_unused]] const char *syserror_text(int rc, char *buf)
{
    return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char *syserror_text(const char *text, char *)
{
    return text;
}
} // namespace

extern "C" char *Zp_syserror(int err, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return buf;
    buf[0] = '\0';
    // The pointer-returning strerror_r may leave `buf` unused and return text held elsewhere,
    // hence the copy below.
    const char *text = syserror_text(strerror_r(err, buf, size), buf);
    if (text == nullptr)
        snprintf(buf, size, "Unknown error %d", err);
    else if (text != buf)
        Zp_strlcpy(buf, text, size);
    return buf;
}
