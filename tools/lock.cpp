// lock and image-lock: run a command while holding a catalog lock.
//
// Record locks belong to the process that took them and go when it ends;
// a child inherits none of them.  So the tool itself holds the lock and
// stays alive until COMMAND ends: COMMAND never holds the lock, and must
// not even hold a descriptor of the lock file, since a descriptor that
// outlives the tool would let COMMAND's own open and close of the file
// pass for the lock's.  The tool marks the lock's descriptor close-on-exec
// before COMMAND starts.
//
// Signals while COMMAND runs: a signal the kernel sends (a terminal's ^C or
// hangup) reaches the whole foreground process group, COMMAND included, so
// the tool only outlives it to release the lock after COMMAND's end.  A
// signal that another process sends to the tool alone (kill PID) is
// passed on to COMMAND.  Either way the tool keeps the lock until COMMAND
// has ended and then exits with COMMAND's status, 128+N for signal N.
#include "cli.h"
#include "exit_status.h"
#include "image_request.h"
#include "output.h"
#include "zovodeviv.h"

#include <kravnbase.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

// ---- running COMMAND ----------------------------------------------------

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t g_child = 0;

void forward(int sig, siginfo_t *info, void *)
{
    // si_code > 0: sent by the kernel to the process group, COMMAND too.
    if (g_child > 0 && info->si_code <= 0)
        kill(static_cast<pid_t>(g_child), sig);
}

class SignalForwarding
{
public:
    SignalForwarding()
    {
        struct sigaction sa = {};
        sa.sa_sigaction = forward;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < std::size(kForwarded); i++)
            sigaction(kForwarded[i], &sa, &old_[i]);
    }
    ~SignalForwarding()
    {
        for (std::size_t i = 0; i < std::size(kForwarded); i++)
            sigaction(kForwarded[i], &old_[i], nullptr);
    }
    SignalForwarding(const SignalForwarding &) = delete;
    SignalForwarding &operator=(const SignalForwarding &) = delete;

private:
    struct sigaction old_[std::size(kForwarded)] = {};
};

// The signals to forward stay blocked from before COMMAND starts until its
// pid is known, so none is lost in between; COMMAND starts with the
// caller's mask and their default actions.
int spawn(const char *subcommand, char **command, pid_t *pid, const sigset_t &caller_mask)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : kForwarded)
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &caller_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int err = posix_spawnp(pid, command[0], nullptr, &attr, command, environ);
    posix_spawnattr_destroy(&attr);
    if (err == 0)
        return exit_status::kSuccess;
    return exit_status::fail_plain(
        subcommand, command[0], std::string("cannot run: ") + std::strerror(err),
        err == ENOENT ? exit_status::kCommandNotFound : exit_status::kCannotRun);
}

int wait_for(pid_t pid)
{
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        int err = errno;
        if (err != EINTR)
            return exit_status::kSystem;
    }
    if (WIFSIGNALED(wstatus))
        return exit_status::kSignalBase + WTERMSIG(wstatus);
    return WEXITSTATUS(wstatus);
}

// Runs COMMAND with `lock_fd` kept from it; returns its exit status.
int run_command(const char *subcommand, char **command, int lock_fd)
{
    int flags = fcntl(lock_fd, F_GETFD);
    if (flags < 0 || fcntl(lock_fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        int err = errno;
        return exit_status::fail_plain(subcommand, "lock descriptor", std::strerror(err),
                                       exit_status::kSystem);
    }
    // Whatever COMMAND writes goes to the same standard output: what the
    // tool buffered comes first.
    std::fflush(stdout);
    sigset_t forwarded;
    sigset_t caller_mask;
    sigemptyset(&forwarded);
    for (int sig : kForwarded)
        sigaddset(&forwarded, sig);
    sigprocmask(SIG_BLOCK, &forwarded, &caller_mask);
    SignalForwarding forwarding;
    pid_t pid = 0;
    int rc = spawn(subcommand, command, &pid, caller_mask);
    if (rc == exit_status::kSuccess) {
        g_child = pid;
        sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
        rc = wait_for(pid);
        g_child = 0;
    }
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    return rc;
}

// ---- the command lines ----------------------------------------------------

struct LockRequest {
    int type = CATIMG_LOCK_WRITE;
    // -n: one try; -w: a try a second for `seconds`, the first at once;
    // neither: a wait without limit.
    enum class Wait { unlimited, once, bounded } wait = Wait::unlimited;
    int seconds = 0;
    bool remove = false;
    int busy_exit = exit_status::kLockNotObtained;
    const char *path = nullptr;
    const char *dotf = nullptr;
    char **command = nullptr;

    // The library's tries and the seconds between them; no tries is a
    // wait without limit.
    int attempts() const
    {
        return wait == Wait::once ? 1 : wait == Wait::bounded ? seconds + 1 : 0;
    }
    int delay() const { return wait == Wait::bounded ? 1 : 0; }
};

bool set_option(cli::Options &opts, int c, LockRequest *req)
{
    using Wait = LockRequest::Wait;
    if ((c == 'n' && req->wait == Wait::bounded) || (c == 'w' && req->wait == Wait::once)) {
        opts.fail("-n and -w exclude each other");
        return false;
    }
    switch (c) {
    case 's': req->type = CATIMG_LOCK_READ; return true;
    case 'x': req->type = CATIMG_LOCK_WRITE; return true;
    case 'n': req->wait = Wait::once; return true;
    case 'w':
        if (!cli::parse_int(opts.value(), 0, INT_MAX - 1, &req->seconds)) {
            opts.fail(std::string("-w wants whole seconds, not '") + opts.value() + "'");
            return false;
        }
        req->wait = Wait::bounded;
        return true;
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
bool take_operands(cli::Options &opts, LockRequest *req)
{
    char **rest = opts.operands();
    int n = opts.operand_count();
    int i = 0;
    if (req->dotf == nullptr && n > 0)
        req->path = rest[i++];
    if (i > 0 && i < n && std::strcmp(rest[i], "--") == 0)
        i++;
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
                       {"nonblock", no_argument, nullptr, 'n'},
                       {"wait", required_argument, nullptr, 'w'},
                       {"conflict-exit-code", required_argument, nullptr, 'E'},
                       {"remove", no_argument, nullptr, 'r'},
                       {"dotf", required_argument, nullptr, 'd'}},
                      true);
    if (opts.read([&](int c) { return set_option(opts, c, req); }) && take_operands(opts, req))
        return true;
    *exit = opts.result();
    return false;
}

// lock_file_by_path and lock_image_by_dotf give null for every failure;
// the library's own lines tell a lock that was not obtained (the engine
// spoke) from a lock file that could not be opened or named, and errno
// after the call says why the open failed.  A busy lock under -n or -w is
// the outcome asked for, and is as silent as a success.
int lock_failure(const char *subcommand, const LockRequest &req, int err)
{
    std::string object = output::quoted(req.dotf != nullptr ? req.dotf : req.path);
    if (library_log::spoke("db_Imglock")) {
        if (req.wait != LockRequest::Wait::unlimited) {
            library_log::drop_held();
            return req.busy_exit;
        }
        return exit_status::fail_plain(subcommand, object, "lock was not obtained", req.busy_exit);
    }
    if (req.dotf != nullptr && library_log::spoke("lock_image_by_dotf") &&
        !library_log::spoke("lock_file_by_path"))
        return exit_status::fail_plain(subcommand, object, "cannot derive or create the lock file",
                                       exit_status::kSystem);
    std::string text = "cannot open the lock file";
    if (err != 0)
        text += std::string(": ") + std::strerror(err);
    return exit_status::fail_plain(subcommand, object, text, exit_status::kSystem);
}

} // namespace

int cmd_lock(const cli::Command &cmd, int argc, char **argv)
{
    LockRequest req;
    int rc = exit_status::kSuccess;
    if (!parse_lock(cmd, argc, argv, &req, &rc))
        return rc;
    library_log::forget();
    CatLock *lock =
        req.dotf != nullptr
            ? lock_image_by_dotf(req.dotf, req.type, req.attempts(), req.delay(), req.remove)
            : lock_file_by_path(req.path, req.type, req.attempts(), req.delay(), req.remove);
    int open_errno = errno;
    if (lock == nullptr)
        return lock_failure(cmd.name, req, open_errno);
    library_log::drop_held();
    rc = run_command(cmd.name, req.command, fileno(lock->file));
    unlock_image(lock);
    return rc;
}

// ---- image-lock ------------------------------------------------------------

namespace
{

struct ImageRequest {
    int type = CATIMG_LOCK_WRITE;
    const char *client = nullptr;
    const char *image = nullptr;
    char **command = nullptr;
};

bool parse_image_lock(const cli::Command &cmd, int argc, char **argv, ImageRequest *req, int *exit)
{
    cli::Options opts(
        cmd, argc, argv, "sx",
        {{"shared", no_argument, nullptr, 's'}, {"exclusive", no_argument, nullptr, 'x'}}, true);
    if (opts.read([&](int c) {
            req->type = c == 's' ? CATIMG_LOCK_READ : CATIMG_LOCK_WRITE;
            return true;
        })) {
        char **rest = opts.operands();
        int n = opts.operand_count();
        int i = 2;
        if (i < n && std::strcmp(rest[i], "--") == 0)
            i++;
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

int cmd_image_lock(const cli::Command &cmd, int argc, char **argv)
{
    ImageRequest req;
    int rc = exit_status::kSuccess;
    if (!parse_image_lock(cmd, argc, argv, &req, &rc))
        return rc;
    std::string path;
    struct stat identity;
    rc = find_image(cmd.name, req, &path, &identity);
    if (rc != exit_status::kSuccess)
        return rc;
    int status = CATBK_OK;
    ImageStream image(db_OpenImgWithLockByPath(path.c_str(), req.type, 0, &status));
    std::string object = image_request::object(req.client, req.image);
    if (image == nullptr)
        return exit_status::fail(cmd.name, object, getECmsg(status), status,
                                 status == CATBK_ERR_SYSCALL ? exit_status::kLockNotObtained
                                                             : exit_status::from_library(status));
    // The image was looked up and opened in two steps; a writer that
    // replaced or removed it in between would leave the lock on another file.
    if (!same_file(image.get(), identity))
        return exit_status::fail_plain(cmd.name, object, "the image changed while it was locked",
                                       exit_status::kSystem);
    library_log::drop_held();
    return run_command(cmd.name, req.command, fileno(image.get()));
}
