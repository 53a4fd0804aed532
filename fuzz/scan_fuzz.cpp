// The sized scanf of the base layer against the C library's sscanf.
//
// The input builds a format of the supported directives (%d %u %ld %lu %s
// %c %n %%, white space and literal characters, with widths, suppression
// and target sizes, now and then a wrong one) and the text to read.  The C
// library reads the same text with the same format, a %n after every
// directive telling where each one ended, into targets large enough for
// anything; from that the target predicts our answer directive by
// directive:
//  * where the two are meant to agree, ours gives the same values, the same
//    %n counts and the same count of assigned targets;
//  * a number outside its type (a negative one for %u included) is a
//    matching failure here, where the C library wraps;
//  * a word longer than its %s buffer is -1 with ERANGE, a size that does
//    not match its target -1 with EINVAL, and no target is written past its
//    size (each lives in a heap block of exactly that size);
//  * a directive outside the supported set (%ls, %5n, %x, ...) is -1 with
//    EINVAL once it is reached;
//  * a %c that finds fewer characters than its width, and the end of the
//    input after a suppressed conversion, end the reading as the standard
//    says (no count for the short %c, 0 rather than EOF), where the C
//    library counts the short %c and answers EOF.
// Zp_fscanf on the same text through a memory stream gives what
// Zp_sscanf gives.  Any disagreement aborts.
#include "kravnbase.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

constexpr std::size_t kMaxDirectives = 12;
constexpr std::size_t kMaxText = 2000;
// The C library's %s and %c targets: wider than any text.
constexpr std::size_t kWide = kMaxText + 16;
constexpr unsigned char kUnwritten = 0xA5;

// The case at hand, printed when a check fails.
std::string current_format;
std::string current_text;

void check(bool ok)
{
    if (ok)
        return;
    std::fprintf(stderr, "scan_fuzz: format \"%s\" text \"%s\"\n", current_format.c_str(),
                 current_text.c_str());
    std::abort();
}

// The supported conversions first; `unsupported` is a directive outside
// the documented set, refused with EINVAL when it is reached.
enum class Kind { d, u, ld, lu, s, c, n, percent, space, literal, unsupported };

struct Directive {
    Kind kind;
    bool suppress = false;
    std::size_t width = 0; // 0: none
    std::size_t size = 0;  // the size passed with our target
    std::string text;      // the directive as written in the format

    bool has_target() const { return !suppress && (kind <= Kind::n || kind == Kind::unsupported); }
    bool is_integer() const { return kind <= Kind::lu; }
};

std::size_t right_size(Kind k)
{
    switch (k) {
    case Kind::d:
    case Kind::u:
    case Kind::n: return sizeof(int);
    case Kind::ld:
    case Kind::lu: return sizeof(long);
    default: return 0;
    }
}

std::size_t pick_size(FuzzedDataProvider &in, const Directive &d)
{
    if (d.kind == Kind::s)
        return in.ConsumeIntegralInRange<std::size_t>(0, 40);
    if (d.kind == Kind::c) {
        std::size_t count = d.width != 0 ? d.width : 1;
        return in.ConsumeIntegralInRange<std::size_t>(0, count + 2);
    }
    static constexpr std::size_t wrong[] = {0, 1, 2, 4, 8, 16};
    if (in.ConsumeIntegralInRange(0, 7) != 0)
        return right_size(d.kind);
    return wrong[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
}

Directive make_directive(FuzzedDataProvider &in)
{
    static constexpr const char *conv[] = {"d", "u", "ld", "lu", "s", "c", "n"};
    static constexpr const char *spaces[] = {" ", "\t", "\n", "  "};
    // Length modifiers on what takes none, a width or suppression on %n,
    // and conversions the reader does not have.
    static constexpr const char *unsupported[] = {"%ls", "%lc", "%ln", "%5n", "%*n",  "%hd", "%lld",
                                                  "%x",  "%i",  "%f",  "%p",  "%[a]", "%5%", "%l%"};
    Directive d;
    d.kind = static_cast<Kind>(in.ConsumeIntegralInRange(0, 10));
    if (d.kind == Kind::unsupported) {
        d.text = unsupported[in.ConsumeIntegralInRange<std::size_t>(0, 13)];
        d.suppress = d.text[1] == '*';
        d.size = sizeof(long);
    } else if (d.kind == Kind::percent) {
        d.text = "%%";
    } else if (d.kind == Kind::space) {
        d.text = spaces[in.ConsumeIntegralInRange(0, 3)];
    } else if (d.kind == Kind::literal) {
        char c = in.ConsumeIntegral<char>();
        if (c == '\0' || c == '%' || std::isspace(static_cast<unsigned char>(c)))
            c = 'x';
        d.text = std::string(1, c);
    } else {
        d.text = "%";
        if (d.kind != Kind::n && in.ConsumeIntegralInRange(0, 3) == 0) {
            d.suppress = true;
            d.text += "*";
        }
        if (d.kind != Kind::n && in.ConsumeBool()) {
            d.width = in.ConsumeIntegralInRange<std::size_t>(1, 24);
            d.text += std::to_string(d.width);
        }
        d.text += conv[static_cast<int>(d.kind)];
        if (d.has_target())
            d.size = pick_size(in, d);
    }
    return d;
}

// Heap blocks of exactly the size each target claims, so that a write past
// one is caught.
struct Targets {
    std::vector<unsigned char *> block;
    std::vector<std::size_t> size;

    explicit Targets(const std::vector<Directive> &dirs)
    {
        for (const Directive &d : dirs) {
            if (!d.has_target())
                continue;
            auto *p = static_cast<unsigned char *>(std::malloc(d.size != 0 ? d.size : 1));
            std::memset(p, kUnwritten, d.size);
            block.push_back(p);
            size.push_back(d.size);
        }
    }
    ~Targets()
    {
        for (unsigned char *p : block)
            std::free(p);
    }
    Targets(const Targets &) = delete;
    Targets &operator=(const Targets &) = delete;

    bool same_as(const Targets &o) const
    {
        for (std::size_t i = 0; i < block.size(); i++)
            if (std::memcmp(block[i], o.block[i], size[i]) != 0)
                return false;
        return true;
    }
};

struct Result {
    int rc;
    int err;
};

// Our reading: every target pointer with its size; unused places carry a
// size of 0 that no directive reads.
template <typename Source> Result ours(Source src, const std::string &fmt, Targets &t)
{
    void *p[kMaxDirectives];
    std::size_t z[kMaxDirectives];
    static char spare;
    for (std::size_t i = 0; i < kMaxDirectives; i++) {
        p[i] = i < t.block.size() ? static_cast<void *>(t.block[i]) : &spare;
        z[i] = i < t.size.size() ? t.size[i] : 0;
    }
    errno = 0;
    int rc;
    if constexpr (std::is_same_v<Source, FILE *>)
        rc = Zp_fscanf(src, fmt.c_str(), p[0], z[0], p[1], z[1], p[2], z[2], p[3], z[3], p[4], z[4],
                       p[5], z[5], p[6], z[6], p[7], z[7], p[8], z[8], p[9], z[9], p[10], z[10],
                       p[11], z[11]);
    else
        rc = Zp_sscanf(src, fmt.c_str(), p[0], z[0], p[1], z[1], p[2], z[2], p[3], z[3], p[4], z[4],
                       p[5], z[5], p[6], z[6], p[7], z[7], p[8], z[8], p[9], z[9], p[10], z[10],
                       p[11], z[11]);
    return {rc, errno};
}

// What the C library read for one directive.
struct Reference {
    union {
        int i;
        unsigned u;
        long l;
        unsigned long ul;
    } num;
    char text[kWide];
    int end = -1; // the %n after the directive; -1: not reached
};

int reference_read(const std::string &input, const std::vector<Directive> &dirs,
                   std::vector<Reference> &ref)
{
    std::string fmt;
    void *arg[2 * kMaxDirectives] = {};
    std::size_t n = 0;
    for (std::size_t k = 0; k < dirs.size(); k++) {
        // Ours stops there, and the C library must not guess at it.
        if (dirs[k].kind == Kind::unsupported)
            break;
        fmt += dirs[k].text + "%n";
        if (dirs[k].has_target()) {
            Kind kind = dirs[k].kind;
            arg[n++] = kind == Kind::s || kind == Kind::c ? static_cast<void *>(ref[k].text)
                                                          : static_cast<void *>(&ref[k].num);
        }
        arg[n++] = &ref[k].end;
    }
    static int spare;
    for (; n < 2 * kMaxDirectives; n++)
        arg[n] = &spare;
    return std::sscanf(input.c_str(), fmt.c_str(), arg[0], arg[1], arg[2], arg[3], arg[4], arg[5],
                       arg[6], arg[7], arg[8], arg[9], arg[10], arg[11], arg[12], arg[13], arg[14],
                       arg[15], arg[16], arg[17], arg[18], arg[19], arg[20], arg[21], arg[22],
                       arg[23]);
}

// Whether the number the C library took from `item` fits the directive's
// type as we read it: an unsigned type takes no negative number but -0.
bool fits(const std::string &item, Kind kind)
{
    std::size_t i = 0;
    while (i < item.size() && std::isspace(static_cast<unsigned char>(item[i])))
        i++;
    bool negative = false;
    if (i < item.size() && (item[i] == '-' || item[i] == '+'))
        negative = item[i++] == '-';
    unsigned long long limit;
    switch (kind) {
    case Kind::d: limit = negative ? 1ULL + INT_MAX : INT_MAX; break;
    case Kind::ld: limit = negative ? 1ULL + LONG_MAX : LONG_MAX; break;
    case Kind::u: limit = negative ? 0 : UINT_MAX; break;
    default: limit = negative ? 0 : ULONG_MAX; break;
    }
    unsigned long long v = 0;
    for (; i < item.size(); i++) {
        unsigned digit = static_cast<unsigned>(item[i] - '0');
        if (v > (limit - digit) / 10 || digit > limit)
            return false;
        v = v * 10 + digit;
    }
    return true;
}

// Our expected answer, and the expected contents of our targets.
struct Expected {
    int rc = 0;
    int err = 0;            // errno that must come with a -1 failure
    std::size_t unsure = 0; // a target whose contents are not checked
    bool has_unsure = false;
};

void expect_value(const Directive &d, const Reference &r, unsigned char *out)
{
    switch (d.kind) {
    case Kind::d:
    case Kind::u:
    case Kind::n: std::memcpy(out, &r.num.i, sizeof(int)); break;
    case Kind::ld:
    case Kind::lu: std::memcpy(out, &r.num.l, sizeof(long)); break;
    case Kind::s: std::memcpy(out, r.text, std::strlen(r.text) + 1); break;
    default: std::memcpy(out, r.text, d.width != 0 ? d.width : 1); break;
    }
}

bool bad_size(const Directive &d)
{
    if (!d.has_target())
        return false;
    if (d.kind == Kind::s)
        return d.size == 0;
    if (d.kind == Kind::c)
        return d.size < (d.width != 0 ? d.width : 1);
    return d.size != right_size(d.kind);
}

Expected predict(const std::string &input, const std::vector<Directive> &dirs,
                 const std::vector<Reference> &ref, int ref_rc, Targets &want)
{
    Expected e;
    int assigned = 0;
    bool converted_any = false;
    std::size_t target = 0;
    int start = 0;
    for (std::size_t k = 0; k < dirs.size(); k++) {
        const Directive &d = dirs[k];
        if (d.kind == Kind::unsupported || bad_size(d)) {
            e.rc = -1;
            e.err = EINVAL;
            return e;
        }
        const Reference &r = ref[k];
        bool short_c = d.kind == Kind::c && r.end >= 0 &&
                       static_cast<std::size_t>(r.end - start) < (d.width != 0 ? d.width : 1);
        if (r.end < 0 || short_c) {
            // Fails here as the C library's does.  Its EOF means nothing
            // was assigned, and we answer 0 once any conversion completed.
            check(ref_rc == EOF || ref_rc == assigned || short_c);
            e.rc = (ref_rc == EOF || short_c) && !converted_any && assigned == 0 ? EOF : assigned;
            if (short_c && d.has_target()) {
                e.unsure = target;
                e.has_unsure = true;
            }
            return e;
        }
        if (d.is_integer() && !fits(input.substr(static_cast<std::size_t>(start),
                                                 static_cast<std::size_t>(r.end - start)),
                                    d.kind)) {
            e.rc = assigned;
            return e;
        }
        if (d.kind == Kind::s && !d.suppress && std::strlen(r.text) > d.size - 1) {
            e.rc = -1;
            e.err = ERANGE;
            e.unsure = target;
            e.has_unsure = true;
            return e;
        }
        if (d.kind <= Kind::c)
            converted_any = true;
        if (d.has_target()) {
            expect_value(d, r, want.block[target++]);
            if (d.kind != Kind::n)
                assigned++;
        }
        start = r.end;
    }
    e.rc = assigned;
    return e;
}

bool same_except(const Targets &a, const Targets &b, const Expected &e)
{
    for (std::size_t i = 0; i < a.block.size(); i++) {
        if (e.has_unsure && i == e.unsure)
            continue;
        if (std::memcmp(a.block[i], b.block[i], a.size[i]) != 0)
            return false;
    }
    return true;
}

FILE *memory_stream(const std::string &text)
{
    if (text.empty())
        return std::fopen("/dev/null", "r");
    return fmemopen(const_cast<char *>(text.data()), text.size(), "r");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    std::vector<Directive> dirs(in.ConsumeIntegralInRange<std::size_t>(0, kMaxDirectives),
                                Directive{Kind::space});
    std::string fmt;
    for (Directive &d : dirs) {
        d = make_directive(in);
        fmt += d.text;
    }
    // Text as a C caller passes it: up to the first NUL.
    std::string input = in.ConsumeRemainingBytesAsString();
    input.resize(std::min(std::strlen(input.c_str()), kMaxText));

    std::vector<Reference> ref(dirs.size());
    int ref_rc = reference_read(input, dirs, ref);
    Targets want(dirs);
    Expected e = predict(input, dirs, ref, ref_rc, want);

    current_format = fmt;
    current_text = input;
    Targets got(dirs);
    Result r = ours(input.c_str(), fmt, got);
    if (r.rc != e.rc)
        std::fprintf(stderr, "scan_fuzz: returned %d, expected %d\n", r.rc, e.rc);
    check(r.rc == e.rc);
    if (e.err != 0)
        check(r.err == e.err);
    check(same_except(got, want, e));

    // The stream reading agrees with the text reading, byte for byte.
    Targets from_stream(dirs);
    FILE *stream = memory_stream(input);
    check(stream != nullptr);
    Result f = ours(stream, fmt, from_stream);
    std::fclose(stream);
    check(f.rc == r.rc && f.err == r.err);
    check(from_stream.same_as(got));
    return 0;
}
