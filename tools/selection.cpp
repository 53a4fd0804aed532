// start-backup: one catalog backup selection and its include list.
#include "selection.h"
#include "catalog_walk.h"
#include "cli.h"
#include "commands.h"
#include "exit_status.h"
#include "json_fields.h"
#include "output.h"
#include "quote.h"
#include "zovodeviv.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace kravncat
{

namespace
{

// Opens a backup session for the catalog, prints the paths the library selected and ends the
// session on return. Options are gathered into a Request first, then the root and catalog
// directory are checked, and only then is db_startBackup called. The option, root and failure
// helpers sit outside the unnamed namespace because the header offers them to other commands.
// Checks return -1 to go on, or the exit status that ends the run.
constexpr char kName[] = "start-backup";

struct Request {
    Selection sel;
    output::Format format = output::Format::text;
};

// False when the run ends here, with the exit status in `*exit`.
bool parse(const cli::Command &cmd, int argc, char **argv, Request *req, int *exit)
{
    std::vector<option> longopts(std::begin(kSelectionOptions), std::end(kSelectionOptions));
    longopts.push_back({"null", no_argument, nullptr, '0'});
    longopts.push_back({"json", no_argument, nullptr, 'j'});
    cli::Options opts(cmd, argc, argv, "0", longopts);
    auto take = [&](int c) {
        bool bad = false;
        // False alone is ambiguous, so `bad` settles it: a bad --time gives false with `bad` set
        // and stops the reading, while '0' gives false with `bad` clear and falls through to the
        // format tests. With both --null and --json, the later one wins.
        if (take_selection_option(opts, c, &req->sel, &bad) || bad)
            return !bad;
        if (c == '0')
            req->format = output::Format::null;
        else if (c == 'j')
            req->format = output::Format::json;
        return true;
    };
    if (opts.read(take) && opts.want_operands(0, 0, ""))
        return true;
    *exit = opts.result();
    return false;
}

} // namespace

bool take_selection_option(cli::Options &opts, int c, Selection *sel, bool *bad)
{
    switch (c) {
    case kTimeOption:
        if (cli::parse_int(opts.value(), INT32_MIN, INT32_MAX, &sel->time))
            return true;
        opts.fail(std::string("--time wants seconds since the epoch, not '") + opts.value() + "'");
        *bad = true;
        return false;
    // Only the pointer is kept, so the text must outlast `opts`: cmd_start_backup reads it after
    // parse has returned and its `opts` is gone.
    case kLabelOption: sel->label = opts.value(); return true;
    case kNameOption: sel->name = opts.value(); return true;
    case kScheduleOption: sel->schedule = opts.value(); return true;
    default: return false;
    }
}

int check_selection_root(const char *subcommand)
{
    if (int ended = check_root(subcommand); ended >= 0)
        return ended;
    std::string dir = kravncat::catalog_dir();
    struct stat st;
    int err = stat(dir.c_str(), &st) == 0 ? 0 : errno;
    // A plain file in the directory's place passes stat without setting errno, so the error is
    // supplied here and ends as kNotFound, like a missing path.
    if (err == 0 && !S_ISDIR(st.st_mode))
        err = ENOTDIR;
    if (err == 0)
        return -1;
    return exit_status::fail_plain(subcommand, quote::shell(dir), std::strerror(err),
                                   err == ENOENT || err == ENOTDIR ? exit_status::kNotFound
                                                                   : exit_status::kSystem);
}

// Besides its own statuses (10, 26) the selection hands back the errno of
// a path it could not examine or of an error directory it could not list.
int selection_failure(const char *subcommand, int status)
{
    // Tested before status is read as an errno, because 10 and 26 are errno numbers too and
    // strerror would describe an unrelated system error.
    if (status == CATBK_ERR_ALLOC || status == CATBK_ERR_INVALID)
        return exit_status::fail(subcommand, "catalog backup selection", status);
    int exit = status == ENOMEM                        ? exit_status::kNoMemory
               : status == ENOENT || status == ENOTDIR ? exit_status::kNotFound
                                                       : exit_status::kSystem;
    return exit_status::fail(subcommand, "catalog backup selection", std::strerror(status), status,
                             exit);
}

int cmd_start_backup(const cli::Command &cmd, int argc, char **argv)
{
    Request req;
    int rc = exit_status::kSuccess;
    if (!parse(cmd, argc, argv, &req, &rc))
        return rc;
    if (int ended = check_selection_root(kName); ended >= 0)
        return ended;
    backup_list *list = nullptr;
    int status = CATBK_OK;
    // Session owns the handle from here, so every return below runs db_endBackup on it, even when
    // a non-null handle comes with a failing status.
    Session session(db_startBackup(req.sel.label, req.sel.name, req.sel.time, req.sel.schedule, 0,
                                   nullptr, &list, &status));
    if (session == nullptr || status != CATBK_OK)
        return selection_failure(kName, status);
    nlohmann::json head = {{"time", req.sel.time}};
    json_fields::put_name(head, "label", req.sel.label);
    json_fields::put_name(head, "name", req.sel.name);
    json_fields::put_name(head, "schedule", req.sel.schedule);
    // Printed while the session is still open; db_endBackup runs only when `session` goes out of
    // scope.
    output::paths(list, req.format, head, "paths");
    return exit_status::kSuccess;
}

} // namespace kravncat
