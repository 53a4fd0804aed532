// The library as a host written in C calls it: lock types, attempt counts
// and null arguments, each against what the public header promises.
#include "c_host/c_host.h"
#include "kt.h"
#include "zovodeviv.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace
{

using kt::LockHolder;

class CHost : public kt::SandboxTest
{
protected:
    kt::FakeClock policy_clock_{kt::fresh_policy_time()};
    std::string path = sb.path("lk");
};

// Only the three lock types lock; any other is refused with EINVAL and
// one failure line, and creates no lock file.
TEST_F(CHost, LockTypes)
{
    struct Case {
        int type;
        bool locks;
    } const cases[] = {
        {CATIMG_LOCK_GET, true},
        {CATIMG_LOCK_READ, true},
        {CATIMG_LOCK_WRITE, true},
        {3, false},
        {-1, false},
        {99, false},
        {INT_MIN, false},
        {INT_MAX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ::unlink(path.c_str());
        log.clear();
        int err = 0;
        EXPECT_EQ(host_lock_file(path.c_str(), c.type, 1, 0, &err), c.locks ? 1 : 0);
        if (c.locks) {
            EXPECT_TRUE(log.empty()) << log.dump();
            continue;
        }
        EXPECT_EQ(err, EINVAL);
        EXPECT_FALSE(sb.lexists("lk"));
        EXPECT_EQ(log.lines(), (std::vector<kt::LogLine>{{CB_LOG_ERROR, "lock_file_by_path",
                                                          "failed to open lock file " + path +
                                                              ": " + std::strerror(EINVAL) + " (" +
                                                              std::to_string(EINVAL) + ")"}}));
    }
}

// Attempt counts on a lock another process holds: one or more tries give
// up busy; -1 takes the configured count; 0 tries once and then waits;
// any other negative count waits at once, without the first try's lines.
TEST_F(CHost, AttemptCounts)
{
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 2\nIMAGE_LOCK_TRY_DELAY = 0\n");
    struct Case {
        int attempts;
        bool waits; // until the holder lets go, then locks
        bool initial_try_logged;
    } const cases[] = {
        {1, false, false}, {3, false, false}, {-1, false, false},
        {0, true, true},   {-2, true, false}, {INT_MIN, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attempts);
        LockHolder holder;
        ASSERT_EQ(holder.lock(path, 0, 'W'), 0);
        log.clear();
        bool waited = false;
        std::thread release;
        if (c.waits) {
            release = std::thread([&] {
                waited = kt::eventually([] { return kt::waits_for_a_lock(getpid()); });
                holder.unlock(path, 0);
            });
        }
        int err = 0;
        int locked = host_lock_file(path.c_str(), CATIMG_LOCK_WRITE, c.attempts, 0, &err);
        if (release.joinable())
            release.join();
        EXPECT_EQ(locked, c.waits ? 1 : 0) << log.dump();
        EXPECT_EQ(waited, c.waits);
        if (!c.waits) {
            EXPECT_TRUE(err == EAGAIN || err == EACCES) << std::strerror(err);
        }
        EXPECT_EQ(log.count_containing("Initial cannot WRITE lock, waiting forever on " + path),
                  c.initial_try_logged ? 1u : 0u)
            << log.dump();
    }
}

// The image list requests: a null or empty name gives 10 (no image path
// can be built), a name refused as part of a path 26, a null list pointer
// 26; the list head stays null and the status is written.
TEST_F(CHost, ImageListArguments)
{
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    const char *img = "pol_1234567890_FULL.f";
    struct Case {
        const char *client;
        const char *image;
        bool null_list;
        int status;
    } const cases[] = {
        {nullptr, img, false, CATBK_ERR_ALLOC},
        {"", img, false, CATBK_ERR_ALLOC},
        {"c1", nullptr, false, CATBK_ERR_ALLOC},
        {"c1", "", false, CATBK_ERR_ALLOC},
        {"a/b", img, false, CATBK_ERR_INVALID},
        {"..", img, false, CATBK_ERR_INVALID},
        {"c1", "../x_1234567890_FULL", false, CATBK_ERR_INVALID},
        {"c1", img, true, CATBK_ERR_INVALID},
        {nullptr, nullptr, true, CATBK_ERR_INVALID},
        {"c1", img, false, CATBK_ERR_NOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.client != nullptr ? c.client : "(null)") + " " +
                     (c.image != nullptr ? c.image : "(null)"));
        int status = -1;
        EXPECT_EQ(host_image_list(c.client, c.image, c.null_list, &status), 0);
        EXPECT_EQ(status, c.status);
        if (!c.null_list) {
            status = -1;
            EXPECT_EQ(host_large_check(c.client, c.image, &status), 0);
            EXPECT_EQ(status, c.status);
        }
    }
}

TEST_F(CHost, NullArgumentsGetTheAnswersTheHeaderPromises)
{
    EXPECT_EQ(host_null_arguments(), 0);
}

} // namespace
