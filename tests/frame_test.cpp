// The frame: verbosity gating and the log callback pass-through.
#include "kt.h"
#include "zovodeviv_int.h"

#include <climits>
#include <fcntl.h>

namespace
{

class Frame : public kt::SandboxTest
{
protected:
    // Locks and unlocks byte 0 of a scratch file: the unlock writes the
    // gated "db_ImgUnlock(%s) unlocked" line.
    size_t gated_unlock_lines()
    {
        sb.write("f");
        // Mode "r+" does not create a file, so the scratch file has to be written first.
        FILE *f = std::fopen("f", "r+");
        CatLock lk;
        init_CatLock(&lk, f, "f");
        EXPECT_EQ(db_Imglock(&lk, CATIMG_LOCK_WRITE, 0, 1, 0), CATBK_OK);
        // Drops whatever taking the lock logged, so the count covers the unlock alone.
        log.clear();
        EXPECT_EQ(db_ImgUnlock(&lk, 0), CATBK_OK);
        size_t n = log.of("db_ImgUnlock").size();
        std::fclose(f);
        return n;
    }
};

TEST_F(Frame, GatedLinesNeedVerbosityFiveOrMore)
{
    // Checked before the first set call: the starting level is 1, below five, so the unlock writes
    // no gated line.
    EXPECT_EQ(zirazerur_verbose.load(), 1);
    EXPECT_EQ(gated_unlock_lines(), 0u);
    struct Case {
        int verbose;
        size_t lines;
    } cases[] = {{5, 1}, {4, 0}, {1000, 1}, {0, 0}, {-7, 0}, {INT_MIN, 0}, {INT_MAX, 1}};
    // The level is stored as given, without clamping, and compared as signed: -7 and INT_MIN stay
    // silent, while 1000 and INT_MAX each give one line.
    for (const auto &c : cases) {
        set_zirazerurk_verbose(c.verbose);
        EXPECT_EQ(zirazerur_verbose.load(), c.verbose);
        EXPECT_EQ(gated_unlock_lines(), c.lines) << "verbosity " << c.verbose;
    }
}

TEST_F(Frame, GatedUnlockLineNamesTheStream)
{
    set_zirazerurk_verbose(5);
    sb.write("f");
    FILE *f = std::fopen("f", "r+");
    CatLock lk;
    init_CatLock(&lk, f, "f");
    // No lock was taken on this stream, yet the unlock succeeds and writes its line.
    ASSERT_EQ(db_ImgUnlock(&lk, 0), CATBK_OK);
    char ptr[32];
    // Formatting the pointer with %p here avoids assuming how the C library spells it.
    std::snprintf(ptr, sizeof ptr, "%p", static_cast<void *>(f));
    EXPECT_TRUE(
        log.has(CB_LOG_DEBUG, "db_ImgUnlock", std::string("db_ImgUnlock(") + ptr + ") unlocked"))
        << log.dump();
    std::fclose(f);
}

struct Received {
    int calls = 0;
    void *arg = nullptr;
    std::string message;
};

void receive(int, const char *, const char *message, void *arg)
{
    // The argument must point to a live Received; the test's is a local, so the callback has to be
    // cleared before it goes out of scope.
    auto *r = static_cast<Received *>(arg);
    r->calls++;
    r->arg = arg;
    r->message = message;
}

TEST(LogCallback, PassedThroughUnchanged)
{
    Received r;
    // The operands may run in either order; both register the same pair, so the outcome is the
    // same.
    EXPECT_EQ(db_log_set_callback(receive, &r), log_set_callback(receive, &r));
    EXPECT_EQ(db_log_set_callback(receive, &r), 0);
    logmsgf(CB_LOG_ERROR, "x", "one %d", 1);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.arg, &r);
    EXPECT_EQ(r.message, "one 1");
    // A null callback goes through as well and restores the default sink.
    EXPECT_EQ(db_log_set_callback(nullptr, nullptr), 0);
    // Run in a child so that redirecting descriptor 2 to the channel leaves the test's own stderr
    // alone.
    kt::ChildResult c = kt::run_in_child([](kt::ChildChannel &ch) {
        dup2(ch.fd(), 2);
        logmsg(CB_LOG_ERROR, "to stderr", "x");
        return 0;
    });
    EXPECT_NE(c.output.find("ERROR x: to stderr"), std::string::npos) << c.output;
    EXPECT_EQ(r.calls, 1);
}

} // namespace
