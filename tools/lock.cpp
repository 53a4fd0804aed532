// lock and image-lock: run a command while holding a catalog lock.
//
// The tool takes the lock as any catalog client does, through the library,
// and then hands it over to the job (job_lock.cpp): a lock of an open file
// description that COMMAND inherits on one descriptor, named to it in
// KRAVNCAT_LOCK_FD, so that the lock lasts while any process of the job
// runs, even when the tool itself is killed.  The library's own
// descriptors stay close-on-exec.
//
// COMMAND runs as a shell's single foreground job (job.cpp): every signal
// the tool passes on reaches its process group once, the tool returns
// when the whole group has gone, and when COMMAND dies of a signal the
// tool, having released the lock, dies of the same signal.
#include "catalog/catalog.h"
#include "cli.h"
#include "commands.h"
#include "exit_status.h"
#include "image_request.h"
#include "job.h"
#include "job_lock.h"
#include "library_log.h"
#include "lock_outcome.h"
#include "lock_wait.h"
#include "quote.h"
#include "zovodeviv.h"

#include <kravnbase.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kravncat
{

namespace
{

// ---- running COMMAND ----------------------------------------------------

// The job's lock taken over from the library's, with the wait asked for
// when readers came in meanwhile (job_lock.h): 0, or the errno of the
// failure, EAGAIN when the lock was busy.
int hand_over(job_lock::JobLock &job_lock, int held_fd, bool exclusive, const lock_wait::Wait &wait)
{
    lock_wait::Deadline deadline(wait);
    job_lock::Readers readers = wait.kind == lock_wait::Wait::Kind::once ? job_lock::Readers::refuse
                                                                         : job_lock::Readers::wait;
    int err = job_lock.take_over(held_fd, exclusive, readers);
    return err != 0 && lock_wait::busy(err, deadline) ? EAGAIN : err;
}

// Runs COMMAND (job.h) with the job's lock on its one inherited descriptor
// and `held_fd`, the library's, kept from it; returns its exit status.
int run_command(const char *subcommand, char **command, int held_fd,
                const job_lock::JobLock &job_lock)
{
    int flags = fcntl(held_fd, F_GETFD);
    if (flags < 0 || fcntl(held_fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        int err = errno;
        return exit_status::fail_plain(subcommand, "lock descriptor", std::strerror(err),
                                       exit_status::kSystem);
    }
    if (setenv("KRAVNCAT_LOCK_FD", std::to_string(job_lock.fd()).c_str(), 1) != 0)
        return exit_status::fail_plain(subcommand, "KRAVNCAT_LOCK_FD", std::strerror(errno),
                                       exit_status::kSystem);
    // Whatever COMMAND writes goes to the same standard output: what the
    // tool buffered comes first.
    std::fflush(stdout);
    return job::run(subcommand, command, job_lock.fd());
}

// ---- the command lines ----------------------------------------------------

struct LockRequest {
    int type = CATIMG_LOCK_WRITE;
    // Neither -n nor -w: a wait without limit.
    lock_wait::Wait wait;
    bool remove = false;
    int busy_exit = exit_status::kLockNotObtained;
    const char *path = nullptr;
    const char *dotf = nullptr;
    char **command = nullptr;
};

bool set_option(cli::Options &opts, int c, LockRequest *req)
{
    switch (c) {
    case 's': req->type = CATIMG_LOCK_READ; return true;
    case 'x': req->type = CATIMG_LOCK_WRITE; return true;
    case 'n':
    case 'w': return lock_wait::set(opts, c, &req->wait);
    case 'E':
        if (!cli::parse_int(opts.value(), 0, 255, &req->busy_exit)) {
            opts.fail(std::string("-E wants an exit status from 0 to 255, not '") + opts.value() +
                      "'");
            return false;
        }
        return true;
    case 'r': req->remove = true; return true;
    case 'd': req->dotf = opts.value(); return true;
    }
    return false;
}

// After the options: PATH unless --dotf gave the header, an optional
// "--", then COMMAND (getopt has already taken a "--" that came first).
// An option put after PATH (`lock PATH -n -- COMMAND`) is refused rather
// than run as COMMAND: a COMMAND that begins with '-' follows a "--".
bool take_operands(cli::Options &opts, LockRequest *req)
{
    char **rest = opts.operands();
    int n = opts.operand_count();
    int i = 0;
    if (req->dotf == nullptr && n > 0)
        req->path = rest[i++];
    if (i > 0 && i < n && std::strcmp(rest[i], "--") == 0)
        i++;
    else if (i < n && cli::misplaced_option(opts, rest[i]))
        return false;
    if (req->dotf == nullptr && req->path == nullptr)
        opts.fail("missing operand: PATH");
    else if (i >= n)
        opts.fail("missing operand: COMMAND");
    else
        req->command = rest + i;
    return req->command != nullptr;
}

bool parse_lock(const cli::Command &cmd, int argc, char **argv, LockRequest *req, int *exit)
{
    cli::Options opts(cmd, argc, argv, "sxnw:E:",
                      {{"shared", no_argument, nullptr, 's'},
                       {"exclusive", no_argument, nullptr, 'x'},
                       lock_wait::kNonblock,
                       lock_wait::kWaitOption,
                       {"conflict-exit-code", required_argument, nullptr, 'E'},
                       {"remove", no_argument, nullptr, 'r'},
                       {"dotf", required_argument, nullptr, 'd'}},
                      true);
    if (opts.read([&](int c) { return set_option(opts, c, req); }) && take_operands(opts, req)) {
        if (!req->remove || req->type == CATIMG_LOCK_WRITE)
            return true;
        // Readers share the file, and one of them removing its name would
        // leave the others holding a lock nobody else can meet.
        opts.fail("--remove wants an exclusive lock: a shared lock's file is never removed");
    }
    *exit = opts.result();
    return false;
}

// The stand-alone lock file that --dotf HEADER locks, named by the
// catalog's rule.
std::string dotf_lock_file(const char *header)
{
    char name[catalog::path_size];
    std::snprintf(name, sizeof name, "%s", header);
    catalog::header_lock_name(name, sizeof name);
    return name;
}

// lock_file_by_path and lock_image_by_dotf give null for every failure;
// the library's own lines tell a lock call that failed (the engine spoke)
// from a lock file that could not be opened or named, and errno tells a
// busy lock from a lock call that failed for another reason and, for a
// lock file that did not open, why.  A busy lock under -n or -w is the
// outcome asked for, and is as silent as a success.
int lock_failure(const char *subcommand, const LockRequest &req, int err,
                 const lock_wait::Deadline &deadline)
{
    std::string object = quote::shell(req.dotf != nullptr ? req.dotf : req.path);
    if (library_log::spoke("db_Imglock")) {
        if (!lock_wait::busy(err, deadline))
            return exit_status::fail_plain(subcommand, object, lock_wait::failure_text(err),
                                           exit_status::kSystem);
        if (req.wait.given()) {
            library_log::drop_held();
            return req.busy_exit;
        }
        return exit_status::fail_plain(subcommand, object, "lock was not obtained", req.busy_exit);
    }
    if (req.dotf != nullptr && library_log::spoke("lock_image_by_dotf") &&
        !library_log::spoke("lock_file_by_path")) {
        // The library refuses a header without a name part with EINVAL,
        // and one whose lock file name would not fit with ENAMETOOLONG.
        if (err == EINVAL)
            return exit_status::fail_plain(
                subcommand, object, "refused: no image header name to derive a lock file from",
                exit_status::kRefusedName);
        if (err == ENAMETOOLONG)
            return exit_status::fail_plain(subcommand, object,
                                           "refused: the lock file name would be too long",
                                           exit_status::kRefusedName);
        return exit_status::fail_plain(subcommand, object, "cannot derive or create the lock file",
                                       exit_status::kSystem);
    }
    // A shared lock falls back to a read-only open; an exclusive one cannot.
    bool needs_write =
        req.type == CATIMG_LOCK_WRITE && (err == EACCES || err == EROFS || err == EPERM);
    std::string text = needs_write ? "cannot open the lock file for writing, which an exclusive "
                                     "lock needs"
                                   : "cannot open the lock file";
    if (err != 0)
        text += std::string(": ") + std::strerror(err);
    // The file that did not open is the lock file, not the header it is
    // named after.
    if (req.dotf != nullptr)
        object = quote::shell(dotf_lock_file(req.dotf));
    return exit_status::fail_plain(subcommand, object, text, exit_status::kSystem);
}

CatLock *take_lock(const LockRequest &req)
{
    int attempts = req.wait.attempts();
    return req.dotf != nullptr ? lock_image_by_dotf(req.dotf, req.type, attempts, 0, req.remove)
                               : lock_file_by_path(req.path, req.type, attempts, 0, req.remove);
}

} // namespace

int cmd_lock(const cli::Command &cmd, int argc, char **argv)
{
    LockRequest req;
    int rc = exit_status::kSuccess;
    if (!parse_lock(cmd, argc, argv, &req, &rc))
        return rc;
    library_log::forget();
    CatLock *lock = nullptr;
    {
        lock_wait::Notice notice(cmd.name, quote::shell(req.dotf != nullptr ? req.dotf : req.path),
                                 req.dotf != nullptr ? "" : req.path, req.wait);
        lock_wait::Deadline deadline(req.wait);
        lock = take_lock(req);
        int err = errno;
        if (lock == nullptr)
            return lock_failure(cmd.name, req, err, deadline);
    }
    library_log::drop_held();
    job_lock::JobLock job_lock;
    int err = hand_over(job_lock, fileno(lock->file), req.type == CATIMG_LOCK_WRITE, req.wait);
    if (err == 0) {
        rc = run_command(cmd.name, req.command, fileno(lock->file), job_lock);
    } else {
        // Never remove a file whose lock this process no longer holds.
        lock->unlink_on_close = false;
        std::string object = quote::shell(req.dotf != nullptr ? req.dotf : req.path);
        if (err == EAGAIN)
            rc = req.wait.given() ? req.busy_exit
                                  : exit_status::fail_plain(cmd.name, object,
                                                            "lock was not obtained", req.busy_exit);
        else
            rc = exit_status::fail_plain(cmd.name, object, lock_wait::failure_text(err),
                                         exit_status::kSystem);
    }
    // The job has gone: a lock file marked for removal loses its name while
    // the job's lock still keeps everyone out, and only then is unlocked.
    unlock_image(lock);
    job_lock.release();
    // What the release had to say (a --remove that removed nothing, and
    // why) is shown whatever COMMAND's status.
    library_log::show_held();
    return rc;
}

// ---- image-lock ------------------------------------------------------------

namespace
{

struct ImageRequest {
    int type = CATIMG_LOCK_WRITE;
    lock_wait::Wait wait; // neither -n nor -w: the configured policy
    const char *client = nullptr;
    const char *image = nullptr;
    char **command = nullptr;
};

bool parse_image_lock(const cli::Command &cmd, int argc, char **argv, ImageRequest *req, int *exit)
{
    cli::Options opts(cmd, argc, argv, "sxnw:",
                      {{"shared", no_argument, nullptr, 's'},
                       {"exclusive", no_argument, nullptr, 'x'},
                       lock_wait::kNonblock,
                       lock_wait::kWaitOption},
                      true);
    if (opts.read([&](int c) {
            if (c == 'n' || c == 'w')
                return lock_wait::set(opts, c, &req->wait);
            req->type = c == 's' ? CATIMG_LOCK_READ : CATIMG_LOCK_WRITE;
            return true;
        })) {
        char **rest = opts.operands();
        int n = opts.operand_count();
        int i = 2;
        if (i < n && std::strcmp(rest[i], "--") == 0)
            i++;
        else if (std::any_of(rest, rest + std::min(n, 3),
                             [&](const char *a) { return cli::misplaced_option(opts, a); }))
            return *exit = opts.result(), false;
        if (n < 2)
            opts.fail("missing operand: CLIENT IMAGE");
        else if (i >= n)
            opts.fail("missing operand: COMMAND");
        else {
            req->client = rest[0];
            req->image = rest[1];
            req->command = rest + i;
            return true;
        }
    }
    *exit = opts.result();
    return false;
}

struct StreamClose {
    void operator()(FILE *f) const { db_CloseImgUnlock(f); }
};
using ImageStream = std::unique_ptr<FILE, StreamClose>;

// The image's file as the library finds it for CLIENT and IMAGE, in the
// structure in force: its path (through the open stream, so that no rule of
// the image paths is written twice) and its identity.  A missing image is
// not created.
int find_image(const char *subcommand, const ImageRequest &req, std::string *path,
               struct stat *identity)
{
    if (int ended = image_request::prepare(subcommand, req.client, req.image); ended >= 0)
        return ended;
    int status = CATBK_OK;
    image_request::Handle handle(db_lockNCheckLargeDotf(req.client, req.image, &status, nullptr));
    if (handle == nullptr && status == CATBK_ERR_SYSCALL) {
        int busy = image_request::busy_failure(subcommand, req.client, req.image, CATIMG_LOCK_READ);
        if (busy >= 0)
            return busy;
    }
    if (handle == nullptr)
        return image_request::fail(subcommand, req.client, req.image, status,
                                   exit_status::from_library(status));
    int fd = fileno(handle->image_file);
    char link[PATH_MAX];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t len = readlink(proc.c_str(), link, sizeof link - 1);
    int err = len < 0 ? errno : 0;
    if (err == 0 && fstat(fd, identity) != 0)
        err = errno;
    if (err != 0)
        return exit_status::fail_plain(subcommand, image_request::object(req.client, req.image),
                                       std::strerror(err), exit_status::kSystem);
    path->assign(link, static_cast<std::size_t>(len));
    return exit_status::kSuccess;
}

bool same_file(FILE *stream, const struct stat &identity)
{
    struct stat st;
    return fstat(fileno(stream), &st) == 0 && st.st_dev == identity.st_dev &&
           st.st_ino == identity.st_ino;
}

} // namespace

namespace
{

// The image's lock not obtained: busy (1) when another process holds it,
// a failed lock call (6) otherwise.
int image_lock_failure(const char *subcommand, const ImageRequest &req, const std::string &path,
                       int status)
{
    std::string object = image_request::object(req.client, req.image);
    if (status == CATBK_ERR_SYSCALL && image_request::held_by_another(path, req.type))
        return image_request::busy_exit(subcommand, object, req.wait);
    return exit_status::fail(subcommand, object, getECmsg(status), status,
                             exit_status::from_library(status));
}

// With -n or -w the image's lock is taken first with that wait
// (AheadLock); the library's open of the image for the same lock then
// passes at once.  The look-up through the library is skipped then: its
// read lock would replace the write lock this process holds.
int find_ahead(const char *subcommand, const ImageRequest &req, image_request::AheadLock &ahead,
               std::string *path, struct stat *identity)
{
    if (int ended = image_request::prepare(subcommand, req.client, req.image); ended >= 0)
        return ended;
    *path = image_request::find_path(req.client, req.image);
    if (path->empty())
        return find_image(subcommand, req, path, identity);
    std::string object = image_request::object(req.client, req.image);
    int err = 0;
    {
        lock_wait::Notice notice(subcommand, object, *path, req.wait);
        err = ahead.take(*path, req.type, req.wait);
    }
    lock_outcome::Outcome outcome = lock_outcome::of(err, false);
    if (outcome == lock_outcome::Outcome::busy)
        return image_request::busy_exit(subcommand, object, req.wait);
    if (outcome == lock_outcome::Outcome::exhausted)
        return exit_status::fail_plain(subcommand, quote::shell(*path),
                                       lock_outcome::exhausted_text(err), exit_status::kSystem);
    // No image where the library looks: its request says so, as without -n.
    if (err == ENOENT)
        return find_image(subcommand, req, path, identity);
    if (err != 0)
        return exit_status::fail_plain(subcommand, object, lock_wait::failure_text(err),
                                       exit_status::kSystem);
    if (stat(path->c_str(), identity) != 0)
        return exit_status::fail_plain(subcommand, object, std::strerror(errno),
                                       exit_status::kSystem);
    return exit_status::kSuccess;
}

} // namespace

int cmd_image_lock(const cli::Command &cmd, int argc, char **argv)
{
    ImageRequest req;
    int rc = exit_status::kSuccess;
    if (!parse_image_lock(cmd, argc, argv, &req, &rc))
        return rc;
    std::string path;
    struct stat identity;
    image_request::AheadLock ahead;
    rc = req.wait.given() ? find_ahead(cmd.name, req, ahead, &path, &identity)
                          : find_image(cmd.name, req, &path, &identity);
    if (rc != exit_status::kSuccess)
        return rc;
    int status = CATBK_OK;
    ImageStream image(db_OpenImgWithLockByPath(path.c_str(), req.type, 0, &status));
    std::string object = image_request::object(req.client, req.image);
    if (image == nullptr)
        return image_lock_failure(cmd.name, req, path, status);
    // The image was looked up and opened in two steps; a writer that
    // replaced or removed it in between would leave the lock on another file.
    if (!same_file(image.get(), identity))
        return exit_status::fail_plain(cmd.name, object, "the image changed while it was locked",
                                       exit_status::kSystem);
    library_log::drop_held();
    job_lock::JobLock job_lock;
    int err = hand_over(job_lock, fileno(image.get()), req.type == CATIMG_LOCK_WRITE, req.wait);
    if (err == EAGAIN)
        return image_request::busy_exit(cmd.name, object, req.wait);
    if (err != 0)
        return exit_status::fail_plain(cmd.name, object, lock_wait::failure_text(err),
                                       exit_status::kSystem);
    return run_command(cmd.name, req.command, fileno(image.get()), job_lock);
}

} // namespace kravncat
