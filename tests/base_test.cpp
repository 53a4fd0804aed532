// The base layer: logging, bounded strings, sized scanning, listings,
// midnight, directory creation, touch files and the master configuration.
#include "kravnbase.h"
#include "kt.h"
#include "zovodeviv.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <unistd.h>

using kt::LogCapture;
using kt::Sandbox;

namespace
{

// ---- logging -------------------------------------------------------------

TEST(Logging, LongLinesArriveWhole)
{
    LogCapture log;
    std::string big(20000, 'x');
    // The arguments mix int, long, unsigned long and a pointer, so an argument read with the wrong
    // width would spoil the fields after it. The expected "(nil)" is how glibc prints a null
    // pointer.
    logmsgf(CB_LOG_ERROR, "ctx", "<%s|%d|%ld|%lu|%p>", big.c_str(), -3, 4L, 5UL,
            static_cast<void *>(nullptr));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].message, "<" + big + "|-3|4|5|(nil)>");
    EXPECT_EQ(log.lines()[0].context, "ctx");
}

// logmsg takes the message before the context, while logmsgf takes the context before the format.
// Both are plain strings, so the compiler accepts a swapped call, and only a test on the values
// notices it.
TEST(Logging, LogmsgTakesTheContextLast)
{
    LogCapture log;
    logmsg(CB_LOG_INFO, "the message", "the context");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], (kt::LogLine{CB_LOG_INFO, "the context", "the message"}));
}

// Holds what the callback received. The texts are copied into std::string, so they can be read
// after the logging call has returned, whatever becomes of the logger's own buffers.
struct Seen {
    int level = 0;
    std::string context, message;
    void *arg = nullptr;
};

// The logger hands back the pointer given at registration, here a Seen. It is stored as well, so
// that the test can compare it with the address it registered.
void remember(int level, const char *context, const char *message, void *arg)
{
    auto *s = static_cast<Seen *>(arg);
    s->level = level;
    s->context = context;
    s->message = message;
    s->arg = arg;
}

TEST(Logging, CallbackGetsItsArgumentAndNullRestoresTheDefault)
{
    // The default sink writes to standard error: seen from a child whose
    // standard error is the channel back to the test.
    kt::ChildResult r = kt::run_in_child([](kt::ChildChannel &ch) {
        // The exit code names the step that failed: 1 for registering, 2 for what the callback
        // received, 3 for removing it. Changing the callback in a child leaves the logger of the
        // test process as it was.
        Seen seen;
        if (log_set_callback(remember, &seen) != 0)
            return 1;
        logmsgf(CB_LOG_WARNING, "cb", "to the callback %d", 1);
        if (seen.arg != &seen || seen.level != CB_LOG_WARNING ||
            seen.message != "to the callback 1")
            return 2;
        // The null callback alone selects the default sink. The argument passed with it is
        // deliberately not null, to show that it makes no difference.
        if (log_set_callback(nullptr, &seen) != 0)
            return 3;
        // From here on, whatever is written to descriptor 2 ends up in r.output. Both messages
        // below must therefore come after this line.
        dup2(ch.fd(), 2);
        logmsgf(CB_LOG_CRITICAL, "sink", "to standard error %s", "now");
        // A level without a name is still logged, and its number becomes part of the label: 77
        // gives LEVEL77.
        logmsg(77, "odd level", "sink");
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // regex_match must cover the whole output, so an extra or missing line fails. The first line
    // is checked in full: time with milliseconds and zone offset, a number in brackets, level,
    // context, message. The start of the second is left open, and since the dot does not match a
    // newline it cannot swallow another line.
    std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} \[\d+\] CRITICAL sink: )"
                    R"(to standard error now\n.* \[\d+\] LEVEL77 sink: odd level\n)");
    EXPECT_TRUE(std::regex_match(r.output, line)) << r.output;
}

// ---- bounded strings -------------------------------------------------------

TEST(BoundedStrings, SnprintfReportsWhatDoesNotFit)
{
    char buf[8];
    // Seven characters and the terminator fill the eight bytes exactly, the longest text that
    // still counts as fitting.
    EXPECT_EQ(Zp_snprintf(buf, sizeof buf, "%s", "1234567"), 7);
    EXPECT_STREQ(buf, "1234567");
    // Eight characters need nine bytes. The standard snprintf would return 8 here; this one
    // answers -1, so callers can test for a negative value instead of comparing with the size.
    EXPECT_EQ(Zp_snprintf(buf, sizeof buf, "%s%s", "1234", "5678"), -1);
    EXPECT_STREQ(buf, "1234567"); // cut, but terminated
    // With size 0 there is no room even for the terminator, so no text can fit.
    EXPECT_EQ(Zp_snprintf(buf, 0, "%s", "x"), -1);
    EXPECT_EQ(Zp_snprintf(buf, sizeof buf, "%p", static_cast<void *>(nullptr)), 5);
}

TEST(BoundedStrings, StrlcpyAndStrlcat)
{
    // The size is that of the whole buffer, not of the room left, and the return value is the
    // length the full result would have had. Appending "cdefgh" to "ab" with size 5 leaves "abcd"
    // and returns 2 + 6 = 8; a return value not below the size means the text was cut.
    struct Case {
        const char *start, *add;
        size_t size;
        const char *result;
        size_t returned;
    } cases[] = {
        {"", "abc", 8, "abc", 3},    {"", "abcdefghij", 4, "abc", 10},
        {"ab", "cd", 8, "abcd", 4},  {"ab", "cdefgh", 5, "abcd", 8},
        {"abcd", "e", 5, "abcd", 5}, {"abcd", "", 5, "abcd", 4},
    };
    for (const auto &c : cases) {
        char buf[16];
        // The start text is placed with the full 16 bytes, so the limit of the row applies only to
        // the call under test.
        Zp_strlcpy(buf, c.start, sizeof buf);
        // An empty start selects the copy, any other start the append.
        size_t got =
            c.start[0] == '\0' ? Zp_strlcpy(buf, c.add, c.size) : Zp_strlcat(buf, c.add, c.size);
        EXPECT_STREQ(buf, c.result) << c.start << " + " << c.add;
        EXPECT_EQ(got, c.returned) << c.start << " + " << c.add;
    }
}

TEST(BoundedStrings, SyserrorGivesTheSystemText)
{
    char buf[64];
    EXPECT_STREQ(Zp_syserror(ENOENT, buf, sizeof buf), std::strerror(ENOENT));
    char tiny[4];
    Zp_syserror(ENOENT, tiny, sizeof tiny);
    // Three characters and the terminator fill the four bytes. A cut text must still be
    // terminated, or strlen would run past the array.
    EXPECT_EQ(std::strlen(tiny), 3u);
}

// ---- sized scanning ----------------------------------------------------------

TEST(SizedScan, CurrentLogPattern)
{
    // The consumed count includes the literal prefix: "log_1234483200" gives 4 + 10 = 14, and
    // "log_-5.1" stops at the dot after 4 + 2 = 6. Input that ends before the number gives EOF,
    // while input that is there but does not match gives 0.
    struct Case {
        const char *text;
        int result, n, consumed;
    } cases[] = {
        {"log_1234483200", 1, 1234483200, 14},
        {"log_1234483200_en", 1, 1234483200, 14},
        {"log_-5.1", 1, -5, 6},
        {"log_", EOF, 0, 0},
        {"log_abc", 0, 0, 0},
        {"LOG_12", 0, 0, 0},
        {"log_99999999999", 0, 0, 0}, // does not fit an int: no number
        {"log_2147483647", 1, INT_MAX, 14},
        {"log_-2147483648", 1, INT_MIN, 15},
        {"", EOF, 0, 0},
    };
    for (const auto &c : cases) {
        int n = 0, consumed = 0;
        // Each target is followed by its size. Both variables start at 0, so a row that expects 0
        // also shows that a failed scan stored no number. %n does not count in the result, which
        // is why a full match returns 1 and not 2.
        int rc = Zp_sscanf(c.text, "log_%d%n", &n, sizeof n, &consumed, sizeof consumed);
        EXPECT_EQ(rc, c.result) << c.text;
        EXPECT_EQ(n, c.n) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
    }
}

TEST(SizedScan, WrongTargetSizeFailsWithoutWriting)
{
    // Every byte of the long has the same nonzero pattern, so even a write of only some of its
    // bytes would show.
    long big = 0x5a5a5a5a5a5a5a5aL;
    short small = 7;
    errno = 0;
    EXPECT_EQ(Zp_sscanf("42", "%d", &small, sizeof small), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(small, 7);
    // A target that is too large is refused like one that is too small: storing an int in a long
    // would leave half of it unset. The size must match exactly.
    EXPECT_EQ(Zp_sscanf("42", "%d", &big, sizeof big), -1);
    EXPECT_EQ(big, 0x5a5a5a5a5a5a5a5aL);
    EXPECT_EQ(Zp_sscanf("42", "%ld", &big, sizeof big), 1);
    EXPECT_EQ(big, 42);
}

TEST(SizedScan, WideNumbersThatDoNotFitNeverWrap)
{
    // The rows sit on both sides of the 64-bit limits. 18446744073709551620 is 2^64 + 4, so
    // arithmetic that wrapped would report it as a plausible 4.
    struct Case {
        const char *text, *fmt;
        int result;
    } cases[] = {
        {"9223372036854775807", "%ld", 1},     {"9223372036854775808", "%ld", 0},
        {"-9223372036854775808", "%ld", 1},    {"18446744073709551620", "%ld", 0},
        {"18446744073709551615", "%lu", 1},    {"18446744073709551616", "%lu", 0},
        {"99999999999999999999999", "%lu", 0},
    };
    for (const auto &c : cases) {
        // One unsigned long serves both formats, as only its size is checked. The 42 must survive
        // every row that expects no match.
        unsigned long v = 42;
        EXPECT_EQ(Zp_sscanf(c.text, c.fmt, &v, sizeof v), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(v, 42u) << c.text;
        }
    }
}

// Every byte above 0x7F is an ordinary character to the scanner, on a
// machine whose char is signed (x86-64) as on one whose char is unsigned
// (arm64): never white space, never the end of the input (0xFF is not EOF),
// matched literally in the format, and no digit.
TEST(SizedScan, BytesAboveAscii)
{
    // The counter is an int, so it can hold 0xff and still go past it to end the loop.
    for (int b = 0x80; b <= 0xff; b++) {
        const std::string byte(1, static_cast<char>(b));
        SCOPED_TRACE(b);
        char word[8] = "";
        int n = 0;
        // The word must run through the high byte and stop only at the space: three bytes, which
        // %n confirms.
        EXPECT_EQ(Zp_sscanf(("a" + byte + "b c").c_str(), "%s%n", word, sizeof word, &n, sizeof n),
                  1);
        EXPECT_EQ(std::string(word), "a" + byte + "b");
        EXPECT_EQ(n, 3);

        int v = 0;
        EXPECT_EQ(Zp_sscanf((byte + "42").c_str(), (byte + "%d").c_str(), &v, sizeof v), 1);
        EXPECT_EQ(v, 42);
        EXPECT_EQ(Zp_sscanf((byte + "42").c_str(), "%d", &v, sizeof v), 0);
        // The high byte ends the number without being consumed, so the value is 4 and the count 1.
        EXPECT_EQ(Zp_sscanf(("4" + byte).c_str(), "%d%n", &v, sizeof v, &n, sizeof n), 1);
        EXPECT_EQ(v, 4);
        EXPECT_EQ(n, 1);

        // %2c stores exactly two bytes and no terminator, so the array has no spare byte and the
        // string below is built with an explicit length.
        char c[2] = {};
        EXPECT_EQ(Zp_sscanf((byte + byte).c_str(), "%2c", c, sizeof c), 1);
        EXPECT_EQ(std::string(c, 2), byte + byte);

        // The same from a stream, where the C library hands over each byte
        // as an unsigned char.
        const std::string text = byte + "x y" + byte;
        // The stream is opened for reading only, so the const_cast leads to no write. The text
        // must outlive the stream, which is closed before the iteration ends.
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        ASSERT_NE(f, nullptr);
        char first[8] = "", second[8] = "";
        // The second word ends with the high byte as the last byte of the input. For 0xFF, a
        // reader that narrowed the value to a signed char would confuse it with EOF and lose it.
        EXPECT_EQ(Zp_fscanf(f, "%s %s", first, sizeof first, second, sizeof second), 2);
        EXPECT_EQ(std::string(first), byte + "x");
        EXPECT_EQ(std::string(second), "y" + byte);
        std::fclose(f);
    }
}

TEST(SizedScan, StringsStayInsideTheirBuffers)
{
    char word[6] = "zzzzz";
    int n = 0;
    // Leading blanks are skipped but counted by %n: 2 blanks and 3 letters make 5.
    EXPECT_EQ(Zp_sscanf("  abc def", "%s%n", word, sizeof word, &n, sizeof n), 1);
    EXPECT_STREQ(word, "abc");
    EXPECT_EQ(n, 5);
    // Unlike Zp_strlcpy, the scanner does not cut a word that is too long; it fails. Eight letters
    // and a terminator need nine bytes and there are six. A width, as in the next call, is how to
    // ask for a part.
    EXPECT_EQ(Zp_sscanf("abcdefgh", "%s", word, sizeof word), -1); // would not fit
    EXPECT_EQ(Zp_sscanf("abcdefgh", "%3s", word, sizeof word), 1);
    EXPECT_STREQ(word, "abc");
    unsigned u = 0;
    // strtoul would accept "-1" and wrap it to the largest value; here a minus sign is no match
    // for %u.
    EXPECT_EQ(Zp_sscanf("-1", "%u", &u, sizeof u), 0);
    EXPECT_EQ(Zp_sscanf("100%", "%u%%", &u, sizeof u), 1);
    EXPECT_EQ(u, 100u);
}

TEST(SizedScan, FromAStream)
{
    Sandbox sb;
    sb.write("n", "  17\nrest");
    FILE *f = std::fopen("n", "r");
    ASSERT_NE(f, nullptr);
    int v = 0;
    EXPECT_EQ(Zp_fscanf(f, "%d", &v, sizeof v), 1);
    EXPECT_EQ(v, 17);
    // Finding the end of a number means looking at the character behind it, which must go back to
    // the stream so that the next reader gets it.
    EXPECT_EQ(std::fgetc(f), '\n'); // the stream stops right after the number
    std::fclose(f);

    sb.write("letters", "abc");
    f = std::fopen("letters", "r");
    EXPECT_EQ(Zp_fscanf(f, "%d", &v, sizeof v), 0);
    std::fclose(f);
    sb.write("empty", "");
    f = std::fopen("empty", "r");
    EXPECT_EQ(Zp_fscanf(f, "%d", &v, sizeof v), EOF);
    std::fclose(f);
}

// ---- directories and files ------------------------------------------------------

std::vector<std::string> listing(char **list)
{
    // Copies the names and sorts them, since a directory returns its entries in no fixed order.
    // The list must not be null, ends with a null pointer, and still belongs to the caller.
    std::vector<std::string> out;
    for (char **p = list; *p != nullptr; p++)
        out.push_back(*p);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DirList, NamesWithoutDotsAndErrors)
{
    Sandbox sb;
    sb.write("d/a");
    sb.write("d/.hidden");
    sb.mkdir("d/sub");
    sb.mkdir("empty");
    sb.write("file");

    // Starting from -1 shows that success sets the error to 0 and does not merely leave it alone.
    int err = -1;
    char **list = get_dir_list("d", &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(listing(list), (std::vector<std::string>{".hidden", "a", "sub"}));
    free_dir_list(list);

    list = get_dir_list("empty", &err);
    ASSERT_NE(list, nullptr);
    // An empty directory gives a list holding only the end marker, which callers can tell from the
    // null of a failure.
    EXPECT_EQ(list[0], nullptr);
    free_dir_list(list);

    EXPECT_EQ(get_dir_list("missing", &err), nullptr);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(get_dir_list("file", &err), nullptr);
    EXPECT_EQ(err, ENOTDIR);

    sb.chmod("d", 0);
    KT_NEEDS_OTHER_USER();
    // Permission bits do not hold back root, so the refusal is provoked in an unprivileged child.
    // Its exit code carries the error number, and 0 means that the listing wrongly succeeded.
    kt::ChildResult r = kt::run_unprivileged([](kt::ChildChannel &) {
        int e = 0;
        return get_dir_list("d", &e) == nullptr ? e : 0;
    });
    EXPECT_EQ(r.exit_code, EACCES);
}

TEST(DirList, ManyEntries)
{
    // With this many entries the listing has to go on well past a small first allocation without
    // losing or repeating names.
    Sandbox sb;
    sb.mkdir("big");
    for (int i = 0; i < 3000; i++)
        sb.write("big/f" + std::to_string(i));
    int err = -1;
    char **list = get_dir_list("big", &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(listing(list).size(), 3000u);
    free_dir_list(list);
}

TEST(DirList, AllocationFailureIsReportedAsENOMEM)
{
    if (!kt::AllocScope::supported())
        GTEST_SKIP() << "allocation interposition is off under AddressSanitizer";
    Sandbox sb;
    for (int i = 0; i < 40; i++)
        sb.write("d/f" + std::to_string(i));
    char **list = nullptr;
    int err = 0;
    kt::alloc_sweep([] {},
                    [&] {
                        err = 0;
                        list = get_dir_list("d", &err);
                        // In the failing runs this frees a null list, which must be accepted.
                        // After a successful run the pointer is stale and may not be followed.
                        free_dir_list(list);
                    },
                    [&](long n) {
                        EXPECT_EQ(list, nullptr) << "allocation " << n;
                        EXPECT_EQ(err, ENOMEM) << "allocation " << n;
                    },
                    41);
}

// A listing that cannot be opened or read to its end is no listing: the
// error of the failed call, nothing left allocated, no descriptor open.
TEST(DirList, AListingThatFailsHalfwayGivesItsError)
{
    Sandbox sb;
    for (int i = 0; i < 20; i++)
        sb.write("d/f" + std::to_string(i));
    struct Case {
        kt::SysFault fault;
        int err;
    } cases[] = {
        {{kt::Sys::opendir, EACCES}, EACCES},
        {{kt::Sys::opendir, EMFILE}, EMFILE},
        {{kt::Sys::readdir, EIO, 1}, EIO},
        {{kt::Sys::readdir, EIO, 10}, EIO},
        {{kt::Sys::readdir, EOVERFLOW, 22}, EOVERFLOW}, // after the last entry
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(kt::sys_name(c.fault.fn)) + " call " +
                     std::to_string(c.fault.nth));
        // The count is taken before the fault is in place and compared after it is gone, so a
        // directory left open on an error path shows as a difference.
        int before = kt::open_descriptors();
        int err = 0;
        char **list;
        {
            // The inner block removes the fault before the checks, so it cannot strike their own
            // system calls. injected() confirms that the fault really happened.
            kt::SysFaultScope scope(c.fault);
            list = get_dir_list("d", &err);
            EXPECT_TRUE(scope.injected());
        }
        EXPECT_EQ(list, nullptr);
        free_dir_list(list);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(kt::open_descriptors(), before);
    }
}

TEST(Mkdirpath, CreatesParentsAndReportsErrors)
{
    Sandbox sb;
    int err = 0;
    EXPECT_EQ(mkdirpath("a/b/c", 0755, &err), 0);
    EXPECT_TRUE(sb.exists("a/b/c"));
    // The mode is applied to the parents that are created on the way, not just to the last
    // directory.
    EXPECT_EQ(sb.mode("a/b"), 0755u);
    // Doubled and trailing slashes are tolerated, and a directory that already exists counts as
    // success.
    EXPECT_EQ(mkdirpath(sb.path("a//b/c/").c_str(), 0755, &err), 0); // already there
    sb.write("file");
    EXPECT_LT(mkdirpath("file/x", 0755, &err), 0);
    EXPECT_EQ(err, ENOTDIR);
    // The previous call left ENOTDIR behind, so without this reset the next check could pass on
    // the old value.
    err = 0;
    // A plain file in the place of the last directory is an error as well; only an existing
    // directory counts as already there.
    EXPECT_LT(mkdirpath("file", 0755, &err), 0);
    EXPECT_EQ(err, ENOTDIR);

    sb.mkdir("locked");
    // Without write permission the directory can be entered but nothing can be created in it.
    sb.chmod("locked", 0555);
    KT_NEEDS_OTHER_USER();
    kt::ChildResult r = kt::run_unprivileged([](kt::ChildChannel &) {
        int e = 0;
        return mkdirpath("locked/x/y", 0755, &e) < 0 ? e : 0;
    });
    EXPECT_EQ(r.exit_code, EACCES);
}

TEST(TouchFile, PresentIsZero)
{
    Sandbox sb;
    sb.write("bin/TOUCH");
    // With no key and no buffer, the call asks only whether the file exists. A missing file and a
    // missing directory both give a nonzero answer.
    EXPECT_EQ(read_AD_HOC_config_entry("bin", "TOUCH", nullptr, nullptr, 0, nullptr, "f", 1), 0);
    EXPECT_NE(read_AD_HOC_config_entry("bin", "OTHER", nullptr, nullptr, 0, nullptr, "f", 1), 0);
    EXPECT_NE(read_AD_HOC_config_entry("nodir", "TOUCH", nullptr, nullptr, 0, nullptr, "f", 1), 0);
}

TEST(StatusText, EveryCodeHasOne)
{
    for (int code : {0, 10, 11, 12, 26, 227, 229, 4711})
        EXPECT_GT(std::strlen(getECmsg(code)), 0u) << code;
    // Guards against one catch-all text being returned for every code.
    EXPECT_STRNE(getECmsg(10), getECmsg(11));
}

// ---- midnight ------------------------------------------------------------------

class Midnight : public ::testing::Test
{
protected:
    // tzset makes the C library take over the new TZ at once, for the conversions that follow.
    void zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    // TZ belongs to the whole process, so it is removed after each test to keep the zone from
    // leaking into the next one.
    ~Midnight() override
    {
        unsetenv("TZ");
        tzset();
    }
};

// Takes the year and month as people write them, while struct tm counts years from 1900 and months
// from 0. timegm ignores TZ, so the expected values do not depend on the zone in force.
time_t utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

TEST_F(Midnight, LocalDaysAcrossDaylightSavingChanges)
{
    // Subtracting the local clock time from t is not enough when the offset changes during the
    // day. On 8 March, 20:00 UTC is 16:00 in New York, and 16 hours back gives 04:00 UTC, but that
    // day began at 05:00 UTC, still in winter time. The row at 04:59:59 UTC is 23:59:59 of the day
    // before, so its midnight is that of 14 January.
    struct Case {
        const char *tz;
        time_t t, midnight;
    } cases[] = {
        {"UTC", utc(2009, 2, 13, 23, 31, 30), utc(2009, 2, 13, 0, 0, 0)},
        {"UTC", utc(2009, 2, 13, 0, 0, 0), utc(2009, 2, 13, 0, 0, 0)},
        // New York: 05:00 UTC is local midnight in winter, 04:00 in summer.
        {"America/New_York", utc(2026, 1, 15, 12, 0, 0), utc(2026, 1, 15, 5, 0, 0)},
        {"America/New_York", utc(2026, 1, 15, 4, 59, 59), utc(2026, 1, 14, 5, 0, 0)},
        {"America/New_York", utc(2026, 3, 8, 20, 0, 0), utc(2026, 3, 8, 5, 0, 0)},
        {"America/New_York", utc(2026, 11, 1, 20, 0, 0), utc(2026, 11, 1, 4, 0, 0)},
        // Havana skips midnight on 8 March 2026: that day begins at 01:00.
        {"America/Havana", utc(2026, 3, 8, 12, 0, 0), utc(2026, 3, 8, 5, 0, 0)},
        // and repeats the hour before 01:00 on 1 November: the first 00:00.
        {"America/Havana", utc(2026, 11, 1, 5, 30, 0), utc(2026, 11, 1, 4, 0, 0)},
        {"Asia/Kolkata", utc(2026, 6, 1, 18, 29, 59), utc(2026, 5, 31, 18, 30, 0)},
    };
    for (const auto &c : cases) {
        zone(c.tz);
        EXPECT_EQ(get_midnight(c.t), c.midnight) << c.tz << " " << c.t;
    }
}

// ---- master configuration ----------------------------------------------------------

TEST(MasterConfig, KeysAndValues)
{
    // Any nonzero `found` means that the lookup must fail. The whole value has to be a decimal
    // number that fits an int: "12abc" is rejected, not read as 12. Keys match in full and by
    // case, so neither KK nor k answers for K.
    struct Case {
        const char *content;
        int found; // 0: found with `value`
        int value;
    } cases[] = {
        {"K = 5\n", 0, 5},
        {"K=5", 0, 5},
        {"  K   =   7   # seven\n", 0, 7},
        {"K = 1\nK = 2\n", 0, 2},
        {"K = -3\n", 0, -3},
        {"K = 2147483647\n", 0, INT_MAX},
        {"K = 12abc\n", 1, 0},
        {"K = 99999999999\n", 1, 0},
        {"K = \n", 1, 0},
        {"K = 0x10\n", 1, 0},
        {"# K = 5\n", 1, 0},
        {"KK = 5\nk = 6\n", 1, 0},
        {"K 5\n", 1, 0},
        {"garbage\n\x01\x02===\n=\nK = 4\n\xff\xfe", 0, 4},
        {"K = 4\nK = nope\n", 1, 0}, // the last line wins, and it is no number
    };
    for (const auto &c : cases) {
        Sandbox sb;
        sb.write_config(c.content);
        // The odd start value shows that a failed lookup leaves the target untouched, so a caller
        // can preset its default.
        int v = -12345;
        int rc = qwconfGetKeyValPairAsInt(get_master_config_ptr(), "K", &v);
        // Only zero against nonzero is compared; the exact failure code is not part of what is
        // tested.
        EXPECT_EQ(rc != 0, c.found != 0) << c.content;
        EXPECT_EQ(v, c.found == 0 ? c.value : -12345) << c.content;
    }
}

TEST(MasterConfig, ReadAtEachLookup)
{
    Sandbox sb;
    int v = 0;
    EXPECT_NE(qwconfGetKeyValPairAsInt(get_master_config_ptr(), "K", &v), 0); // no file
    sb.write_config("K = 1\n");
    EXPECT_EQ(qwconfGetKeyValPairAsInt(get_master_config_ptr(), "K", &v), 0);
    EXPECT_EQ(v, 1);
    // The new content has the same length as the old, so a changed file size cannot be what gives
    // the update away.
    sb.write_config("K = 2\n");
    EXPECT_EQ(qwconfGetKeyValPairAsInt(get_master_config_ptr(), "K", &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_NE(qwconfGetKeyValPairAsInt(nullptr, "K", &v), 0);
}

// Inputs the scan fuzzer found, one row each: the answer, errno when the
// answer is -1 for a reason, and no target written.
TEST(SizedScanFound, EachFindingKeepsItsAnswer)
{
    // The size is given apart from the real buffer, so a row can claim 0 bytes while the array
    // behind it stays valid. EOF is also -1 in glibc, so the result alone cannot tell a refusal
    // from the end of the input; EINVAL does.
    struct Case {
        const char *text;
        const char *fmt;
        std::size_t size;
        int result;
        int err;
    };
    const Case cases[] = {
        // A buffer of no size is refused before the input is looked at,
        // as every other size that does not fit: not taken for the end.
        {"", "%s", 0, -1, EINVAL},
        {"   ", "%s", 0, -1, EINVAL},
        {"word", "%s", 0, -1, EINVAL},
        // A sign with no digits is a matching failure also at the end of
        // the input; the end alone is EOF.
        {"-", "%d", sizeof(int), 0, 0},
        {"+", "%d", sizeof(int), 0, 0},
        {"  -", "%d", sizeof(int), 0, 0},
        {"-x", "%d", sizeof(int), 0, 0},
        {"", "%d", sizeof(int), EOF, 0},
        {"  ", "%d", sizeof(int), EOF, 0},
    };
    for (const Case &c : cases) {
        char word[8] = "keep";
        int n = -7;
        errno = 0;
        // The conversion letter selects the target, a character buffer for %s and an int
        // otherwise. Both are checked afterwards, whichever was passed.
        int rc = c.fmt[1] == 's' ? Zp_sscanf(c.text, c.fmt, word, c.size)
                                 : Zp_sscanf(c.text, c.fmt, &n, c.size);
        EXPECT_EQ(rc, c.result) << '"' << c.text << "\" " << c.fmt;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << '"' << c.text << "\" " << c.fmt;
        }
        EXPECT_STREQ(word, "keep");
        EXPECT_EQ(n, -7);
    }
}

// Directives outside the documented set are refused when they are
// reached, before any input is taken for them: a length on what takes
// none, a width or suppression on %n.
TEST(SizedScanFound, UndocumentedDirectivesAreRefused)
{
    for (const char *fmt : {"%ls", "%lc", "%ln", "%5n", "%*n", "%d%5n", "%l%"}) {
        // The targets are filled with -7 so that a store made before the refusal would be seen.
        long target[2] = {-7, -7};
        long first = -7;
        errno = 0;
        // "%d%5n" needs two targets. Its %d is valid and may store 12 in `first` before the scan
        // reaches the refused part, so `first` is not checked, and the answer is -1 despite that
        // conversion.
        int rc = std::strncmp(fmt, "%d", 2) == 0
                     ? Zp_sscanf("12 x", fmt, &first, sizeof(int), target, sizeof target)
                     : Zp_sscanf("12 x", fmt, target, sizeof target);
        EXPECT_EQ(rc, -1) << fmt;
        EXPECT_EQ(errno, EINVAL) << fmt;
        EXPECT_EQ(target[0], -7) << fmt;
        EXPECT_EQ(target[1], -7) << fmt;
    }
    // What is documented still reads.
    int n = -7;
    long v = 0;
    EXPECT_EQ(Zp_sscanf("12 x", "%ld%n", &v, sizeof v, &n, sizeof n), 1);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(n, 2);
}

// The structure file with a lone sign is no number, and the same holds
// through a stream.
TEST(SizedScanFound, StreamGivesTheTextAnswer)
{
    // In "-\n5" a digit follows on the next line, but it must not be joined to the sign across the
    // newline.
    for (const char *text : {"-", "+\n", "-\n5"}) {
        FILE *f = fmemopen(const_cast<char *>(text), std::strlen(text), "r");
        ASSERT_NE(f, nullptr);
        int n = -7;
        // Both calls may share n because neither is allowed to store anything, which the next
        // check confirms.
        EXPECT_EQ(Zp_fscanf(f, "%d", &n, sizeof n), Zp_sscanf(text, "%d", &n, sizeof n)) << text;
        EXPECT_EQ(n, -7);
        std::fclose(f);
    }
}

} // namespace
