// kravncat verify: is every image of the catalog whole?
//
// The walk (catalog_walk.h) finds the image files of each client in the
// structure in force; for each one the library builds the image's file list
// exactly as a backup would (db_getImgBackupList), which read-locks the
// image, opens its catstore list file and finds every entry under its plain
// or compressed name, and the list is released before the next image is
// touched.  So the tool never holds more than one image lock, and what it
// keeps is the totals and one image's list, whatever the catalog's size.
//
// An image that a writer holds is waited for as any reader of the catalog
// waits: under the configured retry policy (IMAGE_LOCK_TRY_COUNT,
// IMAGE_LOCK_TRY_DELAY), or as -n or -w asks, through the image's lock
// taken ahead of the library's (image_request.h).  A writer at work is the
// catalog's normal state, not damage: an image still busy when the wait
// runs out is counted as busy, apart from the failures, and a run whose
// only trouble was busy images exits 1, not 5.
#include "catalog_walk.h"
#include "commands.h"

#include "cli.h"
#include "exit_status.h"
#include "image_request.h"
#include "json_fields.h"
#include "library_log.h"
#include "lock_outcome.h"
#include "lock_wait.h"
#include "output.h"
#include "progress.h"
#include "quote.h"

#include "zovodeviv.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <kravnbase.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kravncat
{

// What a verify run meets, in the order it meets it; the text and JSON
// forms are two implementations.  Each returns the exit status when it
// ends the run.
class VerifyReport
{
public:
    virtual ~VerifyReport() = default;
    virtual int no_catalog(const std::string &images, int err) = 0;
    virtual int no_client(const std::string &client) = 0;
    virtual int refused_client(const std::string &client) = 0;
    // `refused`: the library's name rules refused the client or image name.
    virtual void failure(const ImageEntry &img, int status, bool refused) = 0;
    // The image could not be checked: another process held it throughout.
    virtual void busy(const ImageEntry &img) = 0;
    virtual void unlisted(const std::string &dir, int err) = 0;
    // The directory lock file of `dir` can never be opened (errno `err`),
    // or the process is out of descriptors (EMFILE, ENFILE): every image
    // after it would only spend the lock policy's wait.
    virtual int blocked(const std::string &dir, int err) = 0;
    virtual void summary(std::uint64_t clients, std::uint64_t images, std::uint64_t files,
                         std::uint64_t bytes, std::uint64_t failures, std::uint64_t busy,
                         double seconds) = 0;
};

// Walks the named clients (all when none is named) and reports to
// `report`, waiting for a busy image as `wait` says; returns the exit
// status.
int run_verify(VerifyReport &report, const std::vector<std::string> &named,
               const lock_wait::Wait &wait);

namespace
{

constexpr const char *kVerifyName = "verify";

using Clock = std::chrono::steady_clock;

struct Totals {
    std::uint64_t clients = 0;
    std::uint64_t images = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t failures = 0;
    std::uint64_t busy = 0;
};

// What became of one image.
enum class Outcome { checked, busy, failed };

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Images done of images found, the rate and the time left.
class Progress
{
public:
    Progress(bool shown, std::uint64_t found) : line_(shown), found_(found) {}

    void step(std::uint64_t done)
    {
        if (!line_.due())
            return;
        double elapsed = line_.seconds();
        double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
        double left = rate > 0 ? static_cast<double>(found_ - done) / rate : 0;
        char text[128];
        std::snprintf(text, sizeof text,
                      "verify: %" PRIu64 " of %" PRIu64 " images, %.0f/s, %.0f s left", done,
                      found_, rate, left);
        line_.draw(text);
    }
    void clear() { line_.clear(); }

private:
    ProgressLine line_;
    std::uint64_t found_;
};

// Adds the files of one image and their sizes to `totals`; returns the
// library's status, not 0 when the image's list cannot be built, and
// CATBK_ERR_SYSCALL with `*busy` set when the image stayed busy.
int check_image(const ImageEntry &img, const lock_wait::Wait &wait, Totals &totals, bool *busy)
{
    std::string path = img.dir + "/" + img.name;
    image_request::AheadLock ahead;
    if (wait.given()) {
        int err = 0;
        {
            lock_wait::Notice notice(kVerifyName, img.client + " " + img.name, path, wait);
            err = ahead.take(path, CATIMG_LOCK_READ, wait);
        }
        *busy = lock_outcome::of(err, false) == lock_outcome::Outcome::busy;
        if (err != 0 && err != ENOENT)
            return CATBK_ERR_SYSCALL;
    }
    backup_list *list = nullptr;
    int status = CATBK_OK;
    db_img_lock_handle *handle = db_getImgBackupList(img.client.c_str(), img.name, &list, &status);
    if (handle == nullptr && status == CATBK_ERR_SYSCALL && !wait.given())
        *busy = image_request::held_by_another(path, CATIMG_LOCK_READ);
    if (handle == nullptr)
        return status != CATBK_OK ? status : CATBK_ERR_INVALID;
    for (const backup_list *n = list; n != nullptr; n = n->next) {
        struct stat st;
        totals.files++;
        if (stat(n->path, &st) == 0)
            totals.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    return db_freeImgBackupList(handle);
}

std::uint64_t count_images(const CatalogWalk &walk, const std::vector<std::string> &clients)
{
    std::uint64_t found = 0;
    for (const std::string &c : clients)
        walk.images(
            c, [&](const ImageEntry &) { return ++found, true; }, [](const std::string &, int) {});
    return found;
}

// Progress on a terminal only, where it is worth the walk that counts the
// images first.
Progress progress_for(const CatalogWalk &walk, const std::vector<std::string> &clients)
{
    bool shown = isatty(STDERR_FILENO) == 1;
    return Progress(shown, shown ? count_images(walk, clients) : 0);
}

// The clients to walk: those named, each checked first, or every client
// directory.  Returns -1, or the exit status that ends the run.
int choose_clients(VerifyReport &report, const CatalogWalk &walk,
                   const std::vector<std::string> &named, std::vector<std::string> &clients)
{
    if (named.empty()) {
        if (walk.clients(clients))
            return -1;
        int err = errno;
        return report.no_catalog(images_dir(), err);
    }
    for (const std::string &c : named) {
        struct stat st;
        if (!is_plain_name(c))
            return report.refused_client(c);
        std::string dir = client_dir_of(c);
        if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return report.no_client(c);
        clients.push_back(c);
    }
    return -1;
}

// One run over the chosen clients: the totals, the progress, and each
// failure handed to the report as it is met.
class Run
{
public:
    Run(VerifyReport &report, const CatalogWalk &walk, const std::vector<std::string> &clients,
        const lock_wait::Wait &wait)
        : report_(report), walk_(walk), clients_(clients), wait_(wait),
          progress_(progress_for(walk, clients))
    {
    }

    void walk()
    {
        for (const std::string &c : clients_) {
            totals_.clients++;
            walk_.images(
                c, [this](const ImageEntry &img) { return check(img); },
                [this](const std::string &dir, int err) { unlisted(dir, err); });
            if (blocked_errno_ != 0)
                break;
        }
        progress_.clear();
    }

    const Totals &totals() const { return totals_; }
    // The image directory whose lock file stopped the walk, and why.
    const std::string &blocked_dir() const { return checked_dir_; }
    int blocked_errno() const { return blocked_errno_; }

private:
    // Each directory's lock file is looked at once, before its first image.
    bool lock_file_usable(const std::string &dir)
    {
        if (dir == checked_dir_)
            return true;
        checked_dir_ = dir;
        blocked_errno_ = lock_file_blocked(dir);
        return blocked_errno_ == 0;
    }

    // Out of descriptors: every image after this one would fail alike,
    // each after the library's own retries, so the run ends here.
    bool out_of_descriptors(const ImageEntry &img)
    {
        int err = image_request::spare_descriptors();
        if (err == 0)
            return false;
        checked_dir_ = img.dir;
        blocked_errno_ = err;
        return true;
    }

    bool check(const ImageEntry &img)
    {
        if (!lock_file_usable(img.dir) || out_of_descriptors(img))
            return false;
        totals_.images++;
        // What the library said of an earlier image is no word on this one.
        library_log::forget();
        library_log::drop_held();
        bool busy = false;
        int status = check_image(img, wait_, totals_, &busy);
        if (status != CATBK_OK && busy) {
            progress_.clear();
            totals_.busy++;
            report_.busy(img);
        } else if (status != CATBK_OK) {
            if (out_of_descriptors(img))
                return false;
            progress_.clear();
            totals_.failures++;
            library_log::show_held();
            report_.failure(img, status, library_log::name_rules_spoke());
        }
        progress_.step(totals_.images);
        return true;
    }

    void unlisted(const std::string &dir, int err)
    {
        progress_.clear();
        totals_.failures++;
        report_.unlisted(dir, err);
    }

    VerifyReport &report_;
    const CatalogWalk &walk_;
    const std::vector<std::string> &clients_;
    const lock_wait::Wait &wait_;
    Totals totals_;
    Progress progress_;
    std::string checked_dir_;
    int blocked_errno_ = 0;
};

} // namespace

int run_verify(VerifyReport &report, const std::vector<std::string> &named,
               const lock_wait::Wait &wait)
{
    Clock::time_point start = Clock::now();
    if (int ended = check_root(kVerifyName); ended >= 0)
        return ended;
    int structure = get_IDIRSTRUCT_val();
    if (int ended = image_request::unsupported_structure(kVerifyName, structure); ended >= 0)
        return ended;
    CatalogWalk walk(images_dir(), structure);
    std::vector<std::string> clients;
    if (int ended = choose_clients(report, walk, named, clients); ended >= 0)
        return ended;
    Run run(report, walk, clients, wait);
    run.walk();
    const Totals &t = run.totals();
    report.summary(t.clients, t.images, t.files, t.bytes, t.failures, t.busy, seconds_since(start));
    if (run.blocked_errno() != 0)
        return report.blocked(run.blocked_dir(), run.blocked_errno());
    if (t.failures != 0)
        return exit_status::kDamaged;
    return t.busy != 0 ? exit_status::kLockNotObtained : exit_status::kSuccess;
}

namespace
{

std::string image_object(const ImageEntry &img)
{
    return image_request::object(img.client.c_str(), img.name);
}

// The library's image path rules log every name they refuse or cannot
// parse; its status then (26, or 10 for a name it cannot parse) says
// nothing true about memory or arguments.
// The catstore entry that a failure with `status` found missing, if any.
std::string missing_entry(const ImageEntry &img, int status, bool refused)
{
    return refused ? std::string() : image_request::missing_entry_of(status, img.dir, img.name);
}

// The failure's text for the missing `entry` (or none).
std::string failure_text(int status, bool refused, const std::string &entry)
{
    return refused ? "client or image name refused" : image_request::failure_text(status, entry);
}

// What both forms say the same way: the errors that end a run on stderr.
class ReportBase : public VerifyReport
{
public:
    int no_catalog(const std::string &images, int err) override
    {
        return exit_status::fail_plain(kVerifyName, quote::shell(images), std::strerror(err),
                                       err == ENOENT || err == ENOTDIR ? exit_status::kNotFound
                                                                       : exit_status::kSystem);
    }
    int no_client(const std::string &client) override
    {
        return exit_status::fail_plain(kVerifyName, quote::shell(client), "no such client",
                                       exit_status::kNotFound);
    }
    int blocked(const std::string &dir, int err) override
    {
        std::string why = lock_outcome::of(err, false) == lock_outcome::Outcome::exhausted
                              ? std::string(lock_outcome::exhausted_text(err))
                              : std::string("cannot open the lock file: ") + std::strerror(err);
        return exit_status::fail_plain(kVerifyName, quote::shell(lock_file_of(dir)), why,
                                       exit_status::kSystem);
    }
    int refused_client(const std::string &client) override
    {
        return exit_status::fail_plain(kVerifyName, quote::shell(client), "not a client name",
                                       exit_status::kRefusedName);
    }
};

class TextReport : public ReportBase
{
public:
    void failure(const ImageEntry &img, int status, bool refused) override
    {
        output::line("FAILED " + image_object(img) + ": " +
                     failure_text(status, refused, missing_entry(img, status, refused)) +
                     " (status " + std::to_string(status) + ")");
    }
    void unlisted(const std::string &dir, int err) override
    {
        output::line("FAILED " + quote::shell(dir) + ": cannot list: " + std::strerror(err));
    }
    void busy(const ImageEntry &img) override
    {
        output::line("BUSY " + image_object(img) + ": image is busy");
    }
    void summary(std::uint64_t clients, std::uint64_t images, std::uint64_t files,
                 std::uint64_t bytes, std::uint64_t failures, std::uint64_t busy,
                 double seconds) override
    {
        char line[256];
        std::snprintf(line, sizeof line,
                      "clients %" PRIu64 ", images %" PRIu64 ", files %" PRIu64 ", bytes %" PRIu64
                      ", failures %" PRIu64 ", busy %" PRIu64 ", seconds %.2f",
                      clients, images, files, bytes, failures, busy, seconds);
        output::line(line);
    }
};

// One document, written as the walk goes: the array of what failed (each
// entry's kind says whether an image or a directory that could not be
// listed) is streamed
// element by element, so a catalog full of failures is not held either.
// It opens at the first failure or the summary, so that an error that ends
// the run leaves no half document behind.
class JsonReport : public ReportBase
{
public:
    void failure(const ImageEntry &img, int status, bool refused) override
    {
        nlohmann::json f = {{"kind", "image"}};
        json_fields::put_name(f, "client", img.client.c_str());
        json_fields::put_name(f, "image", img.name);
        json_fields::put_name(f, "path", (img.dir + "/" + img.name).c_str());
        std::string entry = missing_entry(img, status, refused);
        if (!entry.empty())
            json_fields::put_name(f, "entry", entry.c_str());
        f["status"] = status;
        f["text"] = failure_text(status, refused, entry);
        failures().add(f);
    }
    void unlisted(const std::string &dir, int err) override
    {
        nlohmann::json f = {{"kind", "directory"}};
        json_fields::put_name(f, "path", dir.c_str());
        f["errno"] = err;
        f["text"] = std::string("cannot list: ") + std::strerror(err);
        failures().add(f);
    }
    // The busy images are named after the failures, with the totals: a
    // catalog has few of them at once, unlike failures.
    void busy(const ImageEntry &img) override
    {
        nlohmann::json b = nlohmann::json::object();
        json_fields::put_name(b, "client", img.client.c_str());
        json_fields::put_name(b, "image", img.name);
        busy_images_.push_back(std::move(b));
    }
    void summary(std::uint64_t clients, std::uint64_t images, std::uint64_t files,
                 std::uint64_t bytes, std::uint64_t failures, std::uint64_t busy,
                 double seconds) override
    {
        this->failures().close({{"clients", clients},
                                {"images", images},
                                {"files", files},
                                {"bytes", bytes},
                                {"failures", failures},
                                {"busy", busy},
                                {"busy_images", busy_images_},
                                {"seconds", seconds}});
    }

private:
    output::JsonArray &failures()
    {
        if (!failures_)
            failures_.emplace(nlohmann::json::object(), "failed");
        return *failures_;
    }
    std::optional<output::JsonArray> failures_;
    nlohmann::json busy_images_ = nlohmann::json::array();
};

} // namespace

int cmd_verify(const cli::Command &cmd, int argc, char **argv)
{
    bool json = false;
    lock_wait::Wait wait; // neither -n nor -w: the configured policy
    cli::Options opts(
        cmd, argc, argv, lock_wait::kShortOptions,
        {{"json", no_argument, nullptr, 'j'}, lock_wait::kNonblock, lock_wait::kWaitOption});
    if (!opts.read(
            [&](int c) { return c == 'j' ? (json = true) : lock_wait::set(opts, c, &wait); }))
        return opts.result();
    std::vector<std::string> named(opts.operands(), opts.operands() + opts.operand_count());
    kravncat::TextReport text;
    kravncat::JsonReport doc;
    return kravncat::run_verify(json ? static_cast<kravncat::VerifyReport &>(doc) : text, named,
                                wait);
}

} // namespace kravncat
