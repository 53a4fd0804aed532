#include "progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

// Standard error into a file for the life of the object.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        std::FILE *f = std::tmpfile();
        fd_ = dup(fileno(f));
        std::fclose(f);
        dup2(fd_, STDERR_FILENO);
    }
    ~StderrCapture()
    {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fd_);
    }
    std::string text() const
    {
        std::fflush(stderr);
        std::string out;
        char buf[256];
        for (off_t at = 0;;) {
            ssize_t n = pread(fd_, buf, sizeof buf, at);
            if (n <= 0)
                return out;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    int saved_ = -1;
    int fd_ = -1;
};

// Off a terminal the line is never due and leaves standard error empty.
TEST(ProgressLine, NotShownWritesNothing)
{
    StderrCapture err;
    {
        kravncat::ProgressLine line(false);
        for (int i = 0; i < 1000; i++)
            EXPECT_FALSE(line.due());
        line.clear();
    }
    EXPECT_EQ(err.text(), "");
}

// Each drawing ends by erasing the rest of the line and returning to its
// start; the end erases once what was drawn, and nothing when nothing was.
TEST(ProgressLine, DrawsInPlaceAndClearsOnce)
{
    StderrCapture err;
    {
        kravncat::ProgressLine line(true);
        line.draw("one");
        line.draw("two");
        line.clear();
        line.clear();
        line.draw("three");
    }
    EXPECT_EQ(err.text(), "one\033[K\rtwo\033[K\r\033[Kthree\033[K\r\033[K");
    StderrCapture quiet;
    {
        kravncat::ProgressLine line(true);
    }
    EXPECT_EQ(quiet.text(), "");
}

} // namespace
