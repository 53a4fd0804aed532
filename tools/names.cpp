// classify and idirstruct: the library's rules for catalog file names and
// the image directory structure in force.
#include "catalog_walk.h"
#include "cli.h"
#include "commands.h"
#include "exit_status.h"
#include "image_request.h"
#include "json_fields.h"
#include "output.h"
#include "quote.h"
#include "zovodeviv.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace kravncat
{

namespace
{

// Builds one tab-separated line per name. The numbers are the library's return values unchanged,
// whereas classify_json reduces them to booleans.
std::string classify_line(const char *name)
{
    int timestamp = 0;
    int is_image = is_an_image_file(name, &timestamp);
    std::string text = quote::shell(name) + "\timage=" + std::to_string(is_image);
    // The timestamp means something only for an image name, so for other names the field is left
    // out rather than printed as 0.
    if (is_image != 0)
        text += " timestamp=" + std::to_string(timestamp);
    return text + "\tstreams=" + std::to_string(is_streams_file(name)) +
           "\ttimestamp_dir=" + std::to_string(is_timestamp_dir(name));
}

nlohmann::json classify_json(const char *name)
{
    int timestamp = 0;
    bool is_image = is_an_image_file(name, &timestamp) != 0;
    nlohmann::json entry = nlohmann::json::object();
    json_fields::put_name(entry, "name", name);
    entry["is_image"] = is_image;
    // The key is present for every name, so entries keep the same shape; is_image tells whether
    // the number counts.
    entry["timestamp"] = json_fields::number_or_null(timestamp, is_image);
    entry["is_streams"] = is_streams_file(name) != 0;
    entry["is_timestamp_dir"] = is_timestamp_dir(name) != 0;
    return entry;
}

} // namespace

int cmd_classify(const cli::Command &cmd, int argc, char **argv)
{
    cli::Options opts(cmd, argc, argv, "", {{"json", no_argument, nullptr, 'j'}});
    bool json = false;
    // json is the only option, so the callback needn't look at which one it was given.
    if (!opts.read([&](int) { return json = true; }) || !opts.want_operands(1, -1, "NAME"))
        return opts.result();
    if (!json) {
        for (int i = 0; i < opts.operand_count(); i++)
            output::line(classify_line(opts.operands()[i]));
        // Success even when no name matched any rule: the answer is in the output, not in the exit
        // status.
        return exit_status::kSuccess;
    }
    nlohmann::json names = nlohmann::json::array();
    for (int i = 0; i < opts.operand_count(); i++)
        names.push_back(classify_json(opts.operands()[i]));
    output::json({{"names", std::move(names)}});
    return exit_status::kSuccess;
}

int cmd_idirstruct(const cli::Command &cmd, int argc, char **argv)
{
    cli::Options opts(cmd, argc, argv, "", {});
    int c = opts.next();
    if (c != cli::kDone || !opts.want_operands(0, 0, ""))
        return opts.result();
    // A negative result means go on; zero or more is the exit status to return.
    if (int ended = kravncat::check_root(cmd.name); ended >= 0)
        return ended;
    struct stat st;
    bool file = stat(kravncat::idirstruct_file().c_str(), &st) == 0;
    // errno is saved at once, since the calls below may overwrite it.
    int err = file ? 0 : errno;
    int structure = get_IDIRSTRUCT_val();
    // Must come before the general error test: a missing file is a normal state, reported with the
    // value the library gives. Other errors, such as EACCES, end in failure below.
    if (err == ENOENT) {
        output::line(std::to_string(structure) + " (default: no IDIRSTRUCT file)");
        return exit_status::kSuccess;
    }
    if (err != 0)
        return exit_status::fail_plain(cmd.name, quote::shell(kravncat::idirstruct_file()),
                                       std::strerror(err), exit_status::kSystem);
    if (int ended = image_request::unsupported_structure(cmd.name, structure); ended >= 0)
        return ended;
    output::line(std::to_string(structure));
    return exit_status::kSuccess;
}

} // namespace kravncat
