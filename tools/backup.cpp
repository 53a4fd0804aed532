// kravncat backup: one consistent archive of the live catalog.
//
// The selection (db_startBackup) names what a catalog backup holds; every
// path of it goes into the archive as it is on disk, except the images
// directory, whose images are copied one at a time while
// db_getImgBackupList holds the image's read lock, so that no writer
// changes an image half way through its copy.  The walk goes directory by
// directory (catalog_walk.h): an image directory's images under their
// locks first, each file an image names stored once however many images
// name it, then what no image claimed, plainly; the directory lock files
// hold no data and are made anew on use, so they stay out.
//
// An image read-locked here must be read through the library's own stream
// of it: record locks belong to the process, and closing any other
// descriptor of the image would drop the lock in the middle of the copy.
//
// Each file is read in full before the next is looked at, and an image's
// lock is released as soon as its files are read: hashing, compressing and
// writing them go on on the writing thread (archive_pipe.h) while the next
// image is read.
//
// The catalog's directories may belong to other users and clients, and a
// backup runs as root: below each path of the selection the walk reaches
// every directory through its parent's descriptor and never through a link
// (dir_chain.h), and an image's files below its directory through that
// directory's; member names stay the paths.  A directory that is not the
// one listed when it is opened is left out as "changed", as a file that
// went away is left out as "vanished": the live catalog moved on, and the
// rest of it is still archived.
//
// What no image of a directory claimed is copied without a lock.  When an
// image of that directory was left out (busy, or its list failed), those
// files may be its catstore entries in the middle of a rewrite, so they
// stay out too and the manifest names each.
#include "catalog_walk.h"
#include "commands.h"

#include "catalog/catalog.h"

#include "archive_io.h"
#include "archive_pipe.h"
#include "cli.h"
#include "dir_chain.h"
#include "dir_stream.h"
#include "exit_status.h"
#include "image_request.h"
#include "json_fields.h"
#include "library_log.h"
#include "lock_wait.h"
#include "manifest.h"
#include "output.h"
#include "progress.h"
#include "quote.h"
#include "safe_output.h"
#include "selection.h"

#include "zovodeviv.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#ifndef KRAVNCAT_VERSION
#error "KRAVNCAT_VERSION must give the project version"
#endif

namespace kravncat
{

namespace
{

constexpr char kName[] = "backup";

using Clock = std::chrono::steady_clock;

struct Request {
    std::string output = "-";
    archive_io::WriteOptions archive;
    lock_wait::Wait wait;
    bool json = false;
    Selection sel;
};

bool take_number(cli::Options &opts, const char *what, int min, int max, int *out)
{
    if (cli::parse_int(opts.value(), min, max, out))
        return true;
    opts.fail(std::string(what) + " wants a number from " + std::to_string(min) + " to " +
              std::to_string(max) + ", not '" + opts.value() + "'");
    return false;
}

bool parse(const cli::Command &cmd, int argc, char **argv, Request *req, int *exit)
{
    std::vector<option> longopts = {{"output", required_argument, nullptr, 'o'},
                                    {"compress", required_argument, nullptr, 'c'},
                                    {"level", required_argument, nullptr, 'L'},
                                    {"threads", required_argument, nullptr, 'T'},
                                    {"json", no_argument, nullptr, 'j'},
                                    lock_wait::kNonblock,
                                    lock_wait::kWaitOption};
    longopts.insert(longopts.end(), std::begin(kSelectionOptions), std::end(kSelectionOptions));
    cli::Options opts(cmd, argc, argv, "o:nw:", longopts);
    int level = -1;
    auto take = [&](int c) {
        bool bad = false;
        if (take_selection_option(opts, c, &req->sel, &bad) || bad)
            return !bad;
        switch (c) {
        case 'o': req->output = opts.value(); return true;
        case 'c':
            if (archive_io::parse_compression(opts.value(), &req->archive.compression))
                return true;
            opts.fail(std::string("--compress wants zstd, gzip or none, not '") + opts.value() +
                      "'");
            return false;
        case 'L': return take_number(opts, "--level", 0, 19, &level);
        case 'T': return take_number(opts, "--threads", 1, 256, &req->archive.threads);
        case 'j': req->json = true; return true;
        default: return lock_wait::set(opts, c, &req->wait);
        }
    };
    if (!opts.read(take) || !opts.want_operands(0, 0, "")) {
        *exit = opts.result();
        return false;
    }
    int top = archive_io::max_level(req->archive.compression);
    if (level > top) {
        opts.fail("--level goes up to " + std::to_string(top) + " for this compression");
        *exit = opts.result();
        return false;
    }
    req->archive.level = level;
    return true;
}

// Images and bytes done, the rate and the client at work.
class Progress
{
public:
    Progress() : line_(isatty(STDERR_FILENO) == 1) {}

    void step(std::uint64_t images, std::uint64_t bytes, const std::string &client)
    {
        if (!line_.due())
            return;
        double elapsed = line_.seconds();
        double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
        char text[128];
        std::snprintf(text, sizeof text,
                      "backup: %" PRIu64 " images, %.1f MiB, %.1f MiB/s, client ", images, mib,
                      elapsed > 0 ? mib / elapsed : 0.0);
        line_.draw(text + quote::shell(client));
    }
    void clear() { line_.clear(); }

private:
    ProgressLine line_;
};

// DIR/NAME.
std::string child_of(const std::string &dir, const std::string &name)
{
    std::string path = dir;
    path += '/';
    path += name;
    return path;
}

// The end of a run that cannot give a whole archive: its exit status.
struct Fatal {
    int exit;
};
// The archive could not be written: the writer tells why once its thread
// is done.
struct OutputFailed {
};

struct Totals {
    std::uint64_t members = 0;
    std::uint64_t bytes = 0;
    std::uint64_t images = 0;
    std::uint64_t busy = 0;
    std::uint64_t damaged = 0;
    std::uint64_t left_out = 0;
};

class Backup
{
public:
    Backup(const Request &req, ArchivePipe &pipe) : req_(req), pipe_(pipe) {}

    // Archives one path of the selection; throws Fatal.
    void selected(const std::string &path)
    {
        if (path == images_dir())
            images();
        else
            tree(path, nullptr);
    }

    const Totals &totals() const { return totals_; }
    const nlohmann::json &images_left_out() const { return images_left_out_; }
    void clear_progress() { progress_.clear(); }

private:
    // Adds one file, read in full before this returns; false when it was
    // not added (vanished, changed, a socket).
    bool add(const std::string &path, const archive_io::Place &at, const struct stat &st)
    {
        manifest::Member m;
        auto to_pipe = [this](archive_io::Piece &&p) { return pipe_.piece(std::move(p)); };
        switch (source_.stage(path, at, st, to_pipe, &m)) {
        case archive_io::Added::ok: break;
        case archive_io::Added::vanished: left_out(path, "vanished"); return false;
        case archive_io::Added::changed: left_out(path, "changed"); return false;
        case archive_io::Added::skipped: left_out(path, "socket"); return false;
        case archive_io::Added::source_error:
            progress_.clear();
            throw Fatal{exit_status::fail_plain(kName, "", source_.error(), exit_status::kSystem)};
        case archive_io::Added::output_error: throw OutputFailed{};
        }
        if (m.changed) {
            progress_.clear();
            std::fprintf(stderr, "kravncat: %s: %s: file shrank while it was read; padded\n", kName,
                         quote::shell(path).c_str());
        }
        totals_.members++;
        totals_.bytes += m.size;
        return true;
    }

    bool add(const std::string &path, int fd, const struct stat &st)
    {
        return add(path, archive_io::Place{AT_FDCWD, path.c_str(), fd}, st);
    }

    // The directory at work, described through its own descriptor.
    bool add_dir(const std::string &path)
    {
        return add(path, archive_io::Place{AT_FDCWD, path.c_str(), chain_.fd()}, chain_.stat());
    }

    void spool(nlohmann::json line)
    {
        if (!pipe_.line([line = std::move(line)] { return line; }))
            throw OutputFailed{};
    }

    void left_out(const std::string &path, const char *reason)
    {
        nlohmann::json line = {{"kind", "left_out"}};
        json_fields::put_name(line, "path", path.c_str());
        line["reason"] = reason;
        spool(std::move(line));
        totals_.left_out++;
    }

    [[noreturn]] void unreadable(const std::string &path, int err)
    {
        progress_.clear();
        throw Fatal{exit_status::fail_plain(kName, quote::shell(path), std::strerror(err),
                                            exit_status::kSystem)};
    }

    // A directory the walk could not enter, or could no longer reach, as
    // the chain said: what changed under the walk is left out and named,
    // as a file that vanished is; a failure to look ends the run.
    void lost(const std::string &path, DirChain::Step why)
    {
        if (why == DirChain::Step::error)
            unreadable(path, chain_.error());
        left_out(path, why == DirChain::Step::vanished ? "vanished" : "changed");
    }

    // The names in the directory at work, `dir` by name, sorted, without
    // "." and "..".
    std::vector<std::string> names_in(const std::string &dir)
    {
        DirStream d = open_dir(chain_.fd());
        if (!d)
            unreadable(dir, errno);
        std::vector<std::string> names;
        int err = 0;
        while (const dirent *e = next_entry(d.get(), &err)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(std::move(n));
        }
        if (err != 0)
            unreadable(dir, err);
        std::sort(names.begin(), names.end());
        return names;
    }

    // A path of the selection as it is on disk, a directory with
    // everything below it.  With `image_dir`, the images directory's own
    // rules hold: directory lock files stay out, the image directories
    // already done are passed over, and what an image directory's images
    // left unclaimed is copied only when none of them was left out.
    //
    // Below the path itself every directory is reached through its
    // parent's descriptor (dir_chain.h); member names stay the paths.
    void tree(const std::string &path, const std::string *image_dir)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            int err = errno;
            if (err == ENOENT)
                return left_out(path, "vanished");
            unreadable(path, err);
        }
        if (!S_ISDIR(st.st_mode)) {
            add(path, -1, st);
            return;
        }
        if (DirChain::Step s = chain_.start(path, st); s != DirChain::Step::ok)
            return lost(path, s);
        below(path, image_dir);
        chain_.leave_to(0);
    }

    // The directory at work, `path` by name, and everything below it.
    void below(const std::string &path, const std::string *image_dir)
    {
        if (!add_dir(path))
            return;
        for (const std::string &n : names_in(path)) {
            std::string child = child_of(path, n);
            // The rule of the lock file's name lives in catalog_walk.
            if (image_dir != nullptr && child == lock_file_of(path))
                continue;
            if (claimed_.count(child) != 0 || done_dirs_.count(child) != 0)
                continue;
            if (chain_.fd() < 0)
                return lost(path, chain_.lost());
            entry(child, n, image_dir);
        }
    }

    // The entry `name` of the directory at work, `path` by name.
    void entry(const std::string &path, const std::string &name, const std::string *image_dir)
    {
        int dir = chain_.fd();
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            if (err == ENOENT)
                return left_out(path, "vanished");
            unreadable(path, err);
        }
        if (!S_ISDIR(st.st_mode)) {
            if (image_dir != nullptr && dir_left_out_)
                return left_out(path, "unclaimed");
            add(path, archive_io::Place{dir, name.c_str()}, st);
            return;
        }
        if (DirChain::Step s = chain_.enter(name, st); s != DirChain::Step::ok)
            return lost(path, s);
        below(path, image_dir);
        chain_.leave();
    }

    // The images directory: each image directory the walk meets, its
    // images under their locks, then the rest of it; then whatever lies
    // outside the image directories.
    void images()
    {
        std::string top = images_dir();
        int structure = get_IDIRSTRUCT_val();
        if (!catalog::structure_supported(structure))
            throw Fatal{exit_status::fail_plain(kName, "IDIRSTRUCT",
                                                "unsupported image directory structure " +
                                                    std::to_string(structure),
                                                exit_status::kDamaged)};
        open_images_dir(top);
        CatalogWalk walk(top, structure);
        std::vector<std::string> clients;
        if (!walk.clients(clients))
            unreadable(top, errno);
        for (const std::string &c : clients) {
            client_ = c;
            walk.images(
                c,
                [this](const ImageEntry &img) {
                    image(img);
                    return true;
                },
                [this](const std::string &dir, int err) { unreadable(dir, err); });
        }
        finish_dir();
        tree_outside(top);
    }

    // The image directories are reached from the images directory's
    // descriptor, which stays the chain's start while the images are read.
    // A link in its place would make every image directory's path mean
    // another tree: no archive is better than that one.
    void open_images_dir(const std::string &top)
    {
        struct stat st;
        if (lstat(top.c_str(), &st) != 0)
            unreadable(top, errno);
        if (S_ISLNK(st.st_mode)) {
            progress_.clear();
            throw Fatal{exit_status::fail_plain(kName, quote::shell(top),
                                                "is a symbolic link, not the images directory",
                                                exit_status::kSystem)};
        }
        if (DirChain::Step s = chain_.start(top, st); s != DirChain::Step::ok)
            unreadable(top, s == DirChain::Step::error ? chain_.error() : ENOTDIR);
    }

    // The images directory's own entries outside the image directories.
    void tree_outside(const std::string &top)
    {
        claimed_.clear();
        dir_left_out_ = false;
        tree(top, &top);
    }

    // The rest of the image directory just done: what its images did not
    // claim.
    void finish_dir()
    {
        if (dir_.empty())
            return;
        if (dir_open_) {
            back_to_image_dir();
            for (const std::string &n : names_in(dir_)) {
                std::string child = child_of(dir_, n);
                if (child == lock_file_of(dir_) || claimed_.count(child) != 0)
                    continue;
                if (chain_.fd() < 0) {
                    lost(dir_, chain_.lost());
                    break;
                }
                entry(child, n, &dir_);
            }
        }
        claimed_.clear();
        dir_left_out_ = false;
    }

    void enter_dir(const std::string &dir)
    {
        if (dir == dir_)
            return;
        finish_dir();
        dir_ = dir;
        done_dirs_.insert(dir);
        dir_open_ = open_image_dir(dir);
        dir_depth_ = chain_.depth();
        back_to_image_dir();
        if (dir_open_)
            add_dir(dir);
    }

    // The chain back at the image directory at work.
    void back_to_image_dir()
    {
        chain_.leave_to(dir_depth_);
        sub_.clear();
        sub_depth_ = dir_depth_;
    }

    // Goes down from the images directory to the image directory `dir`
    // (the catalog walk names it below the images directory); false, with
    // the directory named as left out, when a level of it is no longer the
    // directory the walk listed.
    bool open_image_dir(const std::string &dir)
    {
        chain_.leave_to(1);
        std::string top = images_dir() + "/";
        if (chain_.depth() != 1 || dir.compare(0, top.size(), top) != 0) {
            left_out(dir, "changed");
            return false;
        }
        return down_to(dir, dir.substr(top.size()));
    }

    // Goes down from the directory at work through the directories of the
    // relative path `rel`, each examined and checked as the walk checks
    // its own; false, with `named` named as left out, when one is gone or
    // no longer the directory examined.
    bool down_to(const std::string &named, const std::string &rel)
    {
        std::string::size_type at = 0;
        while (at < rel.size()) {
            std::string::size_type end = std::min(rel.find('/', at), rel.size());
            std::string name = rel.substr(at, end - at);
            at = end + 1;
            int parent = chain_.fd();
            if (parent < 0)
                return lost(named, chain_.lost()), false;
            struct stat st;
            if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int err = errno;
                if (err != ENOENT)
                    unreadable(named, err);
                return left_out(named, "vanished"), false;
            }
            if (DirChain::Step s = chain_.enter(name, st); s != DirChain::Step::ok)
                return lost(named, s), false;
        }
        if (chain_.fd() < 0)
            return lost(named, chain_.lost()), false;
        return true;
    }

    void image_left_out(const ImageEntry &img, const std::string &path, const char *reason,
                        int status, const std::string &text)
    {
        progress_.clear();
        claimed_.insert(path);
        dir_left_out_ = true;
        nlohmann::json line = {{"kind", "left_out"}};
        json_fields::put_name(line, "path", path.c_str());
        line["reason"] = reason;
        json_fields::put_name(line, "client", img.client.c_str());
        json_fields::put_name(line, "image", img.name);
        if (status != 0)
            line["status"] = status;
        line["text"] = text;
        nlohmann::json brief = line;
        brief.erase("kind");
        images_left_out_.push_back(brief);
        spool(std::move(line));
        totals_.left_out++;
        std::string object = image_request::object(img.client.c_str(), img.name);
        std::string detail = status != 0 ? text + " (status " + std::to_string(status) + ")" : text;
        std::fprintf(stderr, "kravncat: %s: %s: %s: left out\n", kName, object.c_str(),
                     detail.c_str());
    }

    void image(const ImageEntry &img)
    {
        enter_dir(img.dir);
        std::string path = child_of(img.dir, img.name);
        library_log::forget();
        library_log::drop_held();
        // Declared first: its stream must outlive the library's (see
        // image_request.h).
        image_request::AheadLock ahead;
        if (req_.wait.given()) {
            int err = 0;
            {
                lock_wait::Notice notice(kName, img.client + " " + img.name, path, req_.wait);
                err = ahead.take(path, CATIMG_LOCK_READ, req_.wait);
            }
            if (err == EAGAIN || err == EACCES) {
                totals_.busy++;
                return image_left_out(img, path, "busy", 0, "image is busy");
            }
            if (err != 0 && err != ENOENT)
                unreadable(path, err);
        }
        backup_list *list = nullptr;
        int status = CATBK_OK;
        image_request::Handle handle(
            db_getImgBackupList(img.client.c_str(), img.name, &list, &status));
        if (!handle) {
            if (status == CATBK_ERR_SYSCALL && !req_.wait.given() &&
                image_request::held_by_another(path, CATIMG_LOCK_READ)) {
                library_log::drop_held();
                totals_.busy++;
                return image_left_out(img, path, "busy", 0, "image is busy");
            }
            library_log::show_held();
            totals_.damaged++;
            return image_left_out(img, path, "damaged", status,
                                  image_request::failure_text(status, img.dir, img.name));
        }
        archive_image(img, path, handle.get(), list);
        totals_.images++;
        progress_.step(totals_.images, totals_.bytes, client_);
    }

    // Where the image file `file`, as the library listed it, is read: below
    // the image directory at work through that directory's descriptor (a
    // catstore directory swapped for a link is then no way out), elsewhere
    // by its path; `*st` its stat.  False, with the file named as left out,
    // when it is not there or not below the directory listed any more.
    bool find_image_file(const std::string &file, archive_io::Place *at, std::string *name,
                         struct stat *st)
    {
        std::string prefix = dir_ + "/";
        if (file.compare(0, prefix.size(), prefix) == 0) {
            // The image directory is not the one listed any more.
            if (!dir_open_)
                return left_out(file, "changed"), false;
            std::string rel = file.substr(prefix.size());
            std::string::size_type slash = rel.rfind('/');
            *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
            if (!in_image_subdir(file, slash == std::string::npos ? "" : rel.substr(0, slash)))
                return false;
            at->dir = chain_.fd();
            at->name = name->c_str();
        }
        if (fstatat(at->dir, at->name, st, AT_SYMLINK_NOFOLLOW) == 0)
            return true;
        int err = errno;
        if (err != ENOENT)
            unreadable(file, err);
        left_out(file, "vanished");
        return false;
    }

    // Puts the chain at `sub` ("" the image directory itself, else a
    // directory below it), where the image file `file` lies; the images of
    // a directory keep their entries in one catstore directory, entered once.
    bool in_image_subdir(const std::string &file, const std::string &sub)
    {
        if (sub == sub_ && chain_.depth() == sub_depth_ && chain_.fd() >= 0)
            return true;
        back_to_image_dir();
        if (!down_to(file, sub))
            return false;
        sub_ = sub;
        sub_depth_ = chain_.depth();
        return true;
    }

    void archive_image(const ImageEntry &img, const std::string &path, db_img_lock_handle *handle,
                       const backup_list *list)
    {
        int locked_fd = fileno(handle->image_file);
        struct stat locked;
        if (fstat(locked_fd, &locked) != 0)
            unreadable(path, errno);
        std::vector<std::string> files;
        for (const backup_list *n = list; n != nullptr; n = n->next) {
            std::string file = n->path;
            files.push_back(archive_io::member_name(file));
            if (!claimed_.insert(file).second)
                continue;
            archive_io::Place at{AT_FDCWD, file.c_str()};
            std::string name;
            struct stat st;
            if (!find_image_file(file, &at, &name, &st))
                continue;
            bool is_locked = st.st_dev == locked.st_dev && st.st_ino == locked.st_ino;
            if (n == list && !is_locked) {
                // The image's path led the library to another file than the
                // one the walk finds there (a directory on the way was
                // swapped): this one would be copied without its lock.
                totals_.busy++;
                return image_left_out(img, path, "changed", 0,
                                      "image changed while it was being locked");
            }
            at.fd = is_locked ? locked_fd : -1;
            add(file, at, st);
        }
        // Made on the writing thread: the next image need not wait for it.
        bool queued = pipe_.line(
            [client = img.client, name = std::string(img.name), path, files = std::move(files)] {
                nlohmann::json line = {{"kind", "image"}};
                json_fields::put_name(line, "client", client.c_str());
                json_fields::put_name(line, "image", name.c_str());
                json_fields::put_name(line, "path", path.c_str());
                line["image_members"] = files;
                return line;
            });
        if (!queued)
            throw OutputFailed{};
    }

    const Request &req_;
    ArchivePipe &pipe_;
    archive_io::Source source_;
    Totals totals_;
    Progress progress_;
    std::string client_;
    std::string dir_; // the image directory at work
    bool dir_left_out_ = false;
    bool dir_open_ = false;                     // the image directory at work is in the chain
    std::size_t dir_depth_ = 0;                 // at this depth
    std::string sub_;                           // the directory below it the chain is at ("" none)
    std::size_t sub_depth_ = 0;                 // at this depth
    DirChain chain_;                            // the directories down to the one at work
    std::unordered_set<std::string> claimed_;   // of the image directory at work
    std::unordered_set<std::string> done_dirs_; // image directories
    nlohmann::json images_left_out_ = nlohmann::json::array();
};

nlohmann::json header(const Request &req, const backup_list *list)
{
    nlohmann::json line = {{"kind", "archive"},
                           {"format", manifest::kFormat},
                           {"tool_version", KRAVNCAT_VERSION},
                           {"library_version", ZOVODEVIV_VERSION},
                           {"time", req.sel.time},
                           {"structure", get_IDIRSTRUCT_val()}};
    json_fields::put_name(line, "label", req.sel.label);
    json_fields::put_name(line, "name", req.sel.name);
    json_fields::put_name(line, "schedule", req.sel.schedule);
    std::vector<std::string> paths;
    for (const backup_list *n = list; n != nullptr; n = n->next)
        paths.emplace_back(n->path);
    json_fields::put_names(line, "selection", paths);
    return line;
}

int output_failure(const Request &req, const std::string &what)
{
    return exit_status::fail_plain(kName, quote::shell(req.output), what, exit_status::kSystem);
}

void summary(const Request &req, const Totals &t, const nlohmann::json &left,
             std::uint64_t archive_bytes, double seconds)
{
    // With the archive on standard output, the summary goes to standard
    // error.
    bool to_stderr = req.output == "-";
    std::string text;
    if (req.json) {
        nlohmann::json doc = {
            {"members", t.members},           {"images", t.images},      {"bytes", t.bytes},
            {"archive_bytes", archive_bytes}, {"busy", t.busy},          {"damaged", t.damaged},
            {"left_out", t.left_out},         {"images_left_out", left}, {"seconds", seconds}};
        json_fields::put_name(doc, "output", req.output.c_str());
        if (!to_stderr)
            return output::json(doc);
        text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } else {
        char line[256];
        std::snprintf(
            line, sizeof line,
            "members %" PRIu64 ", images %" PRIu64 ", bytes %" PRIu64 ", archive bytes %" PRIu64
            ", busy %" PRIu64 ", damaged %" PRIu64 ", left out %" PRIu64 ", seconds %.2f",
            t.members, t.images, t.bytes, archive_bytes, t.busy, t.damaged, t.left_out, seconds);
        if (!to_stderr)
            return output::line(line);
        text = std::string(line) + "\n";
    }
    std::fputs(text.c_str(), stderr);
}

// The archive after the selection: the catalog, then the manifest.
int write_archive(const Request &req, SafeOutput &out, const backup_list *list,
                  Clock::time_point start)
{
    archive_io::Writer writer;
    manifest::Spool spool;
    if (spool.error() != 0)
        return exit_status::fail_plain(kName, "manifest spool", std::strerror(spool.error()),
                                       exit_status::kSystem);
    if (!writer.open(out.fd(), req.archive))
        return output_failure(req, writer.error());
    spool.add(header(req, list));
    ArchivePipe pipe(writer, spool);
    if (!pipe.start())
        return exit_status::fail_plain(kName, "writing thread", std::strerror(errno),
                                       exit_status::kSystem);
    Backup backup(req, pipe);
    try {
        for (const backup_list *n = list; n != nullptr; n = n->next)
            backup.selected(n->path);
    } catch (const Fatal &f) {
        return f.exit;
    } catch (const OutputFailed &) {
        backup.clear_progress();
        pipe.finish();
        return output_failure(req, "write error: " + writer.error());
    }
    backup.clear_progress();
    if (!pipe.finish())
        return output_failure(req, "write error: " + writer.error());
    const Totals &t = backup.totals();
    spool.add({{"kind", "end"},
               {"members", t.members},
               {"images", t.images},
               {"left_out", t.left_out},
               {"bytes", t.bytes}});
    std::uint64_t size = 0;
    if (int err = spool.rewind(&size); err != 0)
        return exit_status::fail_plain(kName, "manifest spool", std::strerror(err),
                                       exit_status::kSystem);
    if (!writer.add_stream(manifest::kMemberName, spool.file(), size) || !writer.close())
        return output_failure(req, "write error: " + writer.error());
    if (out.commit() != 0)
        return output_failure(req, out.error());
    summary(req, t, backup.images_left_out(), writer.bytes_out(),
            std::chrono::duration<double>(Clock::now() - start).count());
    if (t.damaged != 0)
        return exit_status::kDamaged;
    return t.busy != 0 ? exit_status::kLockNotObtained : exit_status::kSuccess;
}

} // namespace

int cmd_backup(const cli::Command &cmd, int argc, char **argv)
{
    Clock::time_point start = Clock::now();
    Request req;
    int rc = exit_status::kSuccess;
    if (!parse(cmd, argc, argv, &req, &rc))
        return rc;
    if (int ended = check_selection_root(kName); ended >= 0)
        return ended;
    // A reader that goes away is a write error (6), not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    SafeOutput out;
    if (int err = out.open(req.output); err != 0) {
        if (err != ENOTTY)
            return output_failure(req, out.error());
        if (req.output == "-")
            return exit_status::fail_plain(kName, "standard output", "is a terminal; give -o FILE",
                                           exit_status::kUsage);
        return exit_status::fail_plain(kName, quote::shell(req.output),
                                       "is a terminal; give a file, a device or a pipe",
                                       exit_status::kUsage);
    }
    backup_list *list = nullptr;
    int status = CATBK_OK;
    Session session(db_startBackup(req.sel.label, req.sel.name, req.sel.time, req.sel.schedule, 0,
                                   nullptr, &list, &status));
    if (session == nullptr || status != CATBK_OK)
        return selection_failure(kName, status);
    return write_archive(req, out, list, start);
}

} // namespace kravncat
