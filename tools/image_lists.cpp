// image-list and check-large: one image, read-locked while it is looked at.
#include "cli.h"
#include "commands.h"
#include "exit_status.h"
#include "image_request.h"
#include "json_fields.h"
#include "output.h"
#include "zovodeviv.h"

#include <string>

namespace kravncat
{

namespace
{

using image_request::Handle;

struct Request {
    const char *client = nullptr;
    const char *image = nullptr;
    output::Format format = output::Format::text;
    lock_wait::Wait wait; // neither -n nor -w: the configured policy
};

// False when the run ends here, with the exit status in `*exit`.
bool parse(const cli::Command &cmd, int argc, char **argv, bool path_list, Request *req, int *exit)
{
    std::vector<option> longopts = {
        {"json", no_argument, nullptr, 'j'}, lock_wait::kNonblock, lock_wait::kWaitOption};
    if (path_list)
        longopts.push_back({"null", no_argument, nullptr, '0'});
    std::string shortopts = std::string(path_list ? "0" : "") + lock_wait::kShortOptions;
    cli::Options opts(cmd, argc, argv, shortopts.c_str(), longopts);
    if (opts.read([&](int c) {
            if (c == 'n' || c == 'w')
                return lock_wait::set(opts, c, &req->wait);
            req->format = c == '0' ? output::Format::null : output::Format::json;
            return true;
        }) &&
        opts.want_operands(2, 2, "CLIENT IMAGE")) {
        req->client = opts.operands()[0];
        req->image = opts.operands()[1];
        return true;
    }
    *exit = opts.result();
    return false;
}

// A lock status under the configured policy is told apart: busy (1) when
// another process holds the image, a failed lock call (6) otherwise.
int image_failure(const char *subcommand, const Request &req, int status)
{
    if (status == CATBK_ERR_SYSCALL) {
        int busy = image_request::busy_failure(subcommand, req.client, req.image, CATIMG_LOCK_READ);
        if (busy >= 0)
            return busy;
    }
    return image_request::fail(subcommand, req.client, req.image, status,
                               exit_status::from_image_list(status));
}

// Taking the pointer out of the Handle lets the status of the freeing call be checked. The output
// has been produced by then, so a failure here gives an error exit after a full answer.
int release(const char *subcommand, const Request &req, Handle handle)
{
    int status = db_freeImgBackupList(handle.release());
    return status == CATBK_OK ? exit_status::kSuccess : image_failure(subcommand, req, status);
}

// What both requests do first: the command line read, the image
// prepared for and, under -n or -w, its lock taken ahead.  -1 when the
// request may go on, else the exit status that ends the run.
int start(const cli::Command &cmd, int argc, char **argv, bool list_forms, Request *req,
          image_request::AheadLock &ahead)
{
    int rc = exit_status::kSuccess;
    if (!parse(cmd, argc, argv, list_forms, req, &rc))
        return rc;
    if (int ended = image_request::prepare(cmd.name, req->client, req->image); ended >= 0)
        return ended;
    if (int ended = ahead.take(cmd.name, req->client, req->image, CATIMG_LOCK_READ, req->wait))
        return ended;
    return -1;
}

// The fields that name the image in a JSON document.
nlohmann::json image_fields(const Request &req)
{
    nlohmann::json doc = nlohmann::json::object();
    json_fields::put_name(doc, "client", req.client);
    json_fields::put_name(doc, "image", req.image);
    return doc;
}

} // namespace

int cmd_image_list(const cli::Command &cmd, int argc, char **argv)
{
    Request req;
    image_request::AheadLock ahead;
    if (int ended = start(cmd, argc, argv, true, &req, ahead); ended >= 0)
        return ended;
    backup_list *list = nullptr;
    int status = CATBK_OK;
    Handle handle(db_getImgBackupList(req.client, req.image, &list, &status));
    if (handle == nullptr)
        return image_failure(cmd.name, req, status);
    output::paths(list, req.format, image_fields(req), "paths");
    return release(cmd.name, req, std::move(handle));
}

int cmd_check_large(const cli::Command &cmd, int argc, char **argv)
{
    Request req;
    image_request::AheadLock ahead;
    if (int ended = start(cmd, argc, argv, false, &req, ahead); ended >= 0)
        return ended;
    int status = CATBK_OK;
    int is_large = -1;
    Handle handle(db_lockNCheckLargeDotf(req.client, req.image, &status, &is_large));
    if (handle == nullptr)
        return image_failure(cmd.name, req, status);
    const char *verdict = is_large == 1 ? "large" : is_large == 0 ? "not large" : "no header";
    if (req.format == output::Format::json) {
        nlohmann::json doc = image_fields(req);
        doc["is_header"] = is_large != -1;
        doc["is_large"] = is_large == 1;
        output::json(doc);
    } else {
        output::line(verdict);
    }
    return release(cmd.name, req, std::move(handle));
}

} // namespace kravncat
