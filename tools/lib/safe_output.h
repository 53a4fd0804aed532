// An output file that exists under its name only once it is complete.
//
// A backup that fails half way, is interrupted or is killed must never
// leave at FILE's name something that looks like a backup.  So the data
// goes to a file that has no name yet (O_TMPFILE in FILE's directory, or,
// where the file system cannot make one, a hidden temporary name there),
// and commit() syncs it, gives it FILE's name with one rename and syncs the
// directory, so that after a crash FILE is either the old file, absent, or
// the whole new one.  Dropped before commit(), the file goes away; killed,
// an O_TMPFILE file leaves nothing at all.
//
// "-" is standard output, refused when it is a terminal: an archive is no
// text for a screen.  So is a FILE that is a device or a pipe (a tape, a
// FIFO): it is written as it is, as a stream, since a rename over it would
// put a regular file in place of the device node.  A symbolic link is
// replaced like a file, never followed, unless it names a directory
// (refused) or something that is no regular file (refused too: the
// operator names the device itself, or "-"), so that a link planted where
// the archive goes can neither redirect it nor get a device replaced.
#pragma once

#include <string>

namespace kravncat
{

class SafeOutput
{
public:
    SafeOutput() = default;
    ~SafeOutput();
    SafeOutput(const SafeOutput &) = delete;
    SafeOutput &operator=(const SafeOutput &) = delete;

    // Opens `path` ("-" for standard output).  0, or the errno of the step
    // that failed (ENOTTY for a terminal, EISDIR when `path` names a
    // directory, ENOTSUP for a link to a device or pipe) with error()
    // saying what failed.
    int open(const std::string &path);
    // The descriptor to write to.
    int fd() const { return fd_; }
    bool is_stdout() const { return stdout_; }
    // Standard output, a device or a pipe: written in place, as it comes.
    bool is_stream() const { return stream_; }

    // Syncs the data, names the file and syncs its directory.  0 or the
    // errno, with error() set; after a failure nothing is at the name that
    // was not there before.
    int commit();

    // "the step: the reason" of the last failure.
    const std::string &error() const { return error_; }

private:
    int fail(const char *step, int err);
    void discard();
    int link_as(const std::string &name);
    int link_unnamed(std::string *name);
    int open_stream(const std::string &path);

    std::string path_;
    std::string dir_;
    std::string temp_; // the hidden name, when the file has one
    int fd_ = -1;
    bool stdout_ = false;
    bool stream_ = false;
    bool committed_ = false;
    std::string error_;
};

} // namespace kravncat
