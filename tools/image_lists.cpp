// image-list and check-large: one image, read-locked while it is looked at.
#include "cli.h"
#include "exit_status.h"
#include "output.h"
#include "zovodeviv.h"

#include <memory>
#include <string>

namespace
{

struct HandleRelease {
    void operator()(db_img_lock_handle *h) const { db_freeImgBackupList(h); }
};
using Handle = std::unique_ptr<db_img_lock_handle, HandleRelease>;

struct Request {
    const char *client = nullptr;
    const char *image = nullptr;
    cli::Format format = cli::Format::text;
};

// False when the run ends here, with the exit status in `*exit`.
bool parse(const cli::Command &cmd, int argc, char **argv, bool path_list, Request *req, int *exit)
{
    std::vector<option> longopts = {{"json", no_argument, nullptr, 'j'}};
    if (path_list)
        longopts.push_back({"null", no_argument, nullptr, '0'});
    cli::Options opts(cmd, argc, argv, path_list ? "0" : "", longopts);
    int c = 0;
    while ((c = opts.next()) >= 0)
        req->format = c == '0' ? cli::Format::null : cli::Format::json;
    if (c == cli::kDone && opts.want_operands(2, 2, "CLIENT IMAGE")) {
        req->client = opts.operands()[0];
        req->image = opts.operands()[1];
        return true;
    }
    *exit = opts.result();
    return false;
}

// The library gives 26 for a name its path rules refuse and 10 for one they
// cannot parse (a name without underscores says nothing more); its log and
// its own classifier tell those from an open or allocation failure.
bool refused_name(int status, const char *image)
{
    bool rules_spoke = library_log::name_rules_spoke();
    if (status == CATBK_ERR_INVALID)
        return rules_spoke;
    return status == CATBK_ERR_ALLOC && (rules_spoke || is_an_image_file(image, nullptr) == 0);
}

int image_failure(const char *subcommand, const Request &req, int status)
{
    std::string object = std::string(req.client) + " " + req.image;
    if (refused_name(status, req.image))
        return exit_status::fail(subcommand, object, "client or image name refused", status,
                                 exit_status::kRefusedName);
    return exit_status::fail_image_list(subcommand, object, status);
}

// The image paths follow the structure the catalog is in; the library
// reads it afresh only when asked.
void refresh_structure()
{
    (void)get_IDIRSTRUCT_val();
    library_log::forget();
}

int release(const char *subcommand, const Request &req, Handle handle)
{
    int status = db_freeImgBackupList(handle.release());
    return status == CATBK_OK ? exit_status::kSuccess : image_failure(subcommand, req, status);
}

void print_list_json(const Request &req, const backup_list *list)
{
    nlohmann::json head = nlohmann::json::object();
    output::put_name(head, "client", req.client);
    output::put_name(head, "image", req.image);
    output::JsonArray files(head, "files");
    for (const backup_list *n = list; n != nullptr; n = n->next) {
        nlohmann::json entry = nlohmann::json::object();
        output::put_name(entry, "path", n->path);
        files.add(entry);
    }
    files.close();
}

} // namespace

int cmd_image_list(const cli::Command &cmd, int argc, char **argv)
{
    Request req;
    int rc = exit_status::kSuccess;
    if (!parse(cmd, argc, argv, true, &req, &rc))
        return rc;
    refresh_structure();
    backup_list *list = nullptr;
    int status = CATBK_OK;
    Handle handle(db_getImgBackupList(req.client, req.image, &list, &status));
    if (handle == nullptr)
        return image_failure(cmd.name, req, status);
    if (req.format == cli::Format::json)
        print_list_json(req, list);
    else
        for (const backup_list *n = list; n != nullptr; n = n->next)
            output::record(n->path, req.format);
    return release(cmd.name, req, std::move(handle));
}

int cmd_check_large(const cli::Command &cmd, int argc, char **argv)
{
    Request req;
    int rc = exit_status::kSuccess;
    if (!parse(cmd, argc, argv, false, &req, &rc))
        return rc;
    refresh_structure();
    int status = CATBK_OK;
    int is_large = -1;
    Handle handle(db_lockNCheckLargeDotf(req.client, req.image, &status, &is_large));
    if (handle == nullptr)
        return image_failure(cmd.name, req, status);
    const char *verdict = is_large == 1 ? "large" : is_large == 0 ? "not large" : "no header";
    if (req.format == cli::Format::json) {
        nlohmann::json doc = nlohmann::json::object();
        output::put_name(doc, "client", req.client);
        output::put_name(doc, "image", req.image);
        doc["header"] = is_large != -1;
        doc["large"] = is_large == 1;
        output::json(doc);
    } else {
        output::line(verdict);
    }
    return release(cmd.name, req, std::move(handle));
}
