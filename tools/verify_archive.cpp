// kravncat verify-archive: is an archive of backup whole?
//
// One pass over the archive (archive_check.h): every member against the
// manifest, every image's files present, the manifest complete.  It tells
// as verify does: a line per failure, a summary, exit 5 for damage.
#include "commands.h"

#include "archive_check.h"
#include "archive_io.h"
#include "cli.h"
#include "exit_status.h"
#include "json_fields.h"
#include "output.h"
#include "quote.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace kravncat
{

namespace
{

// Reads one archive through a Reader and lets a Check judge it, passing each failure to a single
// callback that prints a line or adds a JSON element at once. The totals follow when the pass is
// over. An archive the reader cannot open takes the same route as a single failure, so the output
// keeps its form. The exit status is chosen last.
constexpr char kName[] = "verify-archive";

using Clock = std::chrono::steady_clock;

} // namespace

int cmd_verify_archive(const cli::Command &cmd, int argc, char **argv)
{
    Clock::time_point start = Clock::now();
    bool json = false;
    cli::Options opts(cmd, argc, argv, "", {{"json", no_argument, nullptr, 'j'}});
    // The assignment yields true, which keeps the reading going; --json is the only option in the
    // table, so the character needs no test.
    if (!opts.read([&](int) { return json = true; }) || !opts.want_operands(1, 1, "ARCHIVE"))
        return opts.result();
    std::string path = opts.operands()[0];
    int fd = archive_io::open_input(path);
    if (fd < 0)
        return archive_io::input_failure(kName, path, errno);
    // Stays empty until the first failure or the summary, and throughout in text form.
    std::optional<output::JsonArray> failed;
    auto report = [&](const std::string &object, const std::string &text) {
        if (!json)
            return output::line("FAILED " + quote::shell(object) + ": " + text);
        if (!failed)
            failed.emplace(nlohmann::json::object(), "failed");
        nlohmann::json entry = nlohmann::json::object();
        json_fields::put_name(entry, "member", object.c_str());
        entry["text"] = text;
        failed->add(entry);
    };
    archive_check::Check check([&](const archive_check::Failure &f) { report(f.object, f.text); });
    archive_io::Reader reader;
    std::uint64_t failures = 0;
    if (!reader.open(fd)) {
        // Check never runs on this branch, so the failure is counted by hand and named by the
        // archive's path instead of a member.
        failures = 1;
        report(path, reader.error());
    } else {
        failures = check.run(reader, nullptr);
    }
    if (fd != STDIN_FILENO)
        close(fd);
    const archive_check::Totals &t = check.totals();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (json) {
        // With no failure the array is opened here, so the document still has an empty "failed"
        // list beside its totals.
        if (!failed)
            failed.emplace(nlohmann::json::object(), "failed");
        failed->close({{"members", t.members},
                       {"images", t.images},
                       {"bytes", t.bytes},
                       {"left_out", t.left_out},
                       {"failures", failures},
                       {"seconds", seconds}});
    } else {
        // Five 64-bit counts take at most 100 digits and the labels under 60 characters, which
        // leaves ample room for the seconds.
        char line[256];
        std::snprintf(line, sizeof line,
                      "members %" PRIu64 ", images %" PRIu64 ", bytes %" PRIu64
                      ", left out %" PRIu64 ", failures %" PRIu64 ", seconds %.2f",
                      t.members, t.images, t.bytes, t.left_out, failures, seconds);
        output::line(line);
    }
    // Input errors outrank damage: a read that broke off proves nothing about the archive, so the
    // result is kSystem even when failures were counted.
    if (check.input_errno() != 0 || reader.input_errno() != 0)
        return exit_status::kSystem;
    return failures != 0 ? exit_status::kDamaged : exit_status::kSuccess;
}

} // namespace kravncat
