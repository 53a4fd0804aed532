// kravncat: the catalog library from the command line, for operators and
// their scripts.
//
// Each subcommand is one row of the command table below, its run function
// lives in the file of its family; a new one is a new function and a new
// row.  The library's log lines are held and go to standard error only
// when the run fails (or as they come with -v), results go to standard
// output (checked, see output.h), and the exit status follows one table
// for every subcommand (exit_status.h).
#include "catalog/catalog.h"
#include "cli.h"
#include "commands.h"
#include "exit_status.h"
#include "job.h"
#include "library_log.h"
#include "output.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>

#ifndef KRAVNCAT_VERSION
#error "KRAVNCAT_VERSION must give the project version"
#endif

namespace kravncat
{

using cli::Command;

namespace
{

// Both are declared ahead of the table because the dependency runs in a circle: the table stores
// their addresses, while the body of cmd_help reads the table again through find_command and
// print_tool_help.
int cmd_version(const Command &, int, char **);
int cmd_help(const Command &, int, char **);

// The root is the catalog's, compiled in once (catalog/root.cpp).
const std::string kSampleHelp =
    std::string("DIR must be the installation root this tool was built for (") +
    catalog::paths::root +
    "),\n"
    "not there yet: a sample anywhere else is one the tool could never use.  The\n"
    "test build, whose root is the working directory, takes any DIR.\n";

// Each row gives the name, the synopsis, a one-line summary, the run function and the detailed
// help text. Row order is the order of the tool's help, and the first row with a matching name
// wins. The rows "help" and "version" must stay, since dispatch dereferences their lookup without
// a null check. kSampleHelp has to be defined above the table: the sample row keeps a pointer into
// that string, and objects of one file are initialized in the order of their definition. An absent
// synopsis is written "", not null, because print_tool_help reads its first character.
const Command kCommands[] = {
    {"start-backup", "[--time T] [--label L] [--name N] [--schedule S] [-0|--json]",
     "select a catalog backup and print its include list", cmd_start_backup,
     "      --time T      the backup time in seconds since the epoch (now by default);\n"
     "                    the current error logs (log_N and log_N_en with N from the\n"
     "                    start of its local day on) and errordb.lock are left out\n"
     "      --label L     the backup's label (kravncat)\n"
     "      --name N      the image name part (catalog)\n"
     "      --schedule S  the schedule type (FULL)\n"
     "  -0, --null        end each path with a NUL instead of a newline\n"
     "      --json        one JSON document: label, name, schedule, time, paths[].path\n"
     "\n"
     "A missing installation root or catalog directory is an error (exit 3).\n"},
    {"image-list", "[-n|-w SECONDS] [-0|--json] CLIENT IMAGE",
     "list the files that hold one image, read-locked meanwhile", cmd_image_list,
     "  -n, --nonblock    one try: exit 1 at once when a writer holds the image\n"
     "  -w, --wait SECONDS  wait up to SECONDS (fractions allowed), then exit 1;\n"
     "                    without -n or -w the configured lock policy holds\n"
     "  -0, --null        end each path with a NUL instead of a newline\n"
     "      --json        one JSON document: client, image, paths[].path\n"},
    {"check-large", "[-n|-w SECONDS] [--json] CLIENT IMAGE",
     "tell whether an image header has a catstore list file", cmd_check_large,
     "Prints \"large\", \"not large\", or \"no header\" for an image that is no header.\n"
     "  -n, --nonblock    one try: exit 1 at once when a writer holds the image\n"
     "  -w, --wait SECONDS  wait up to SECONDS (fractions allowed), then exit 1\n"
     "      --json        one JSON document: client, image, is_header, is_large\n"},
    {"classify", "[--json] NAME...", "tell image files, streams files and timestamp directories",
     cmd_classify,
     "      --json        one JSON document: names[] with name, is_image, timestamp,\n"
     "                    is_streams, is_timestamp_dir\n"},
    {"verify", "[-n|-w SECONDS] [--json] [CLIENT...]",
     "check that every image's file list can be built, one image lock at a time", cmd_verify,
     "Walks the images of the named clients (all when none is named) in the\n"
     "directory structure in force and builds each image's file list as a backup\n"
     "would; prints a FAILED line per failing image, a BUSY line per image another\n"
     "process held until the wait ran out, and a summary line.  Exit 5 when\n"
     "anything failed, else 1 when images were busy.\n"
     "  -n, --nonblock    skip a busy image at once\n"
     "  -w, --wait SECONDS  wait up to SECONDS for each busy image; without -n or\n"
     "                    -w the configured lock policy holds\n"
     "      --json        one JSON document: failed[] with kind (image: client,\n"
     "                    image, path, entry, status, text; directory: path, errno,\n"
     "                    text);\n"
     "                    clients, images, files, bytes, failures, busy,\n"
     "                    busy_images[] (client, image), seconds\n"
     "\n"
     "A lock file that can never be opened (permission denied, a read-only file\n"
     "system) ends the run at its directory with status 6, after the summary.\n"},
    {"backup",
     "[-o FILE|-] [--compress zstd|gzip|none] [--level N] [--threads N] [-n|-w SECONDS]\n"
     "       [--time T] [--label L] [--name N] [--schedule S] [--json]",
     "write a consistent archive of the live catalog, each image under its read lock", cmd_backup,
     "  -o, --output FILE  write the archive to FILE (standard output with -; the\n"
     "                    default), which appears only once it is complete\n"
     "      --compress C  zstd (the default), gzip or none\n"
     "      --level N     the compression level (zstd 0-19, default 3; gzip 0-9,\n"
     "                    default 6)\n"
     "      --threads N   zstd's worker threads (one per processor by default)\n"
     "  -n, --nonblock    leave a busy image out at once\n"
     "  -w, --wait SECONDS  wait up to SECONDS for each busy image; without -n or\n"
     "                    -w the configured lock policy holds\n"
     "      --time T      the selection's backup time, as for start-backup (now)\n"
     "      --label L     the selection's label (kravncat)\n"
     "      --name N      the selection's image name part (catalog)\n"
     "      --schedule S  the selection's schedule type (FULL)\n"
     "      --json        the summary as one JSON document: output, members, images,\n"
     "                    bytes, archive_bytes, busy, damaged, left_out,\n"
     "                    images_left_out[] (path, reason, client, image, status,\n"
     "                    text), seconds\n"
     "\n"
     "A POSIX pax archive of the selection, the images one at a time under their\n"
     "read locks, with a manifest (kravncat-manifest.jsonl, the last member) of\n"
     "every member's size, mode, time and SHA-256.  A busy image or one whose list\n"
     "fails is left out, named on standard error and in the manifest: exit 5 when\n"
     "an image was damaged, else 1 when one was busy.  A file that cannot be read\n"
     "or a write error: exit 6 and no archive.  The summary goes to standard\n"
     "output, or to standard error when the archive does.\n"},
    {"verify-archive", "[--json] ARCHIVE", "check an archive of backup against its manifest",
     cmd_verify_archive,
     "Reads ARCHIVE once (- for standard input) and checks every member against the\n"
     "manifest (present, type, size, SHA-256), every image's files, and the\n"
     "manifest's own completeness; prints a FAILED line per failure and a summary.\n"
     "Exit 5 when anything failed, 6 when ARCHIVE could not be read.\n"
     "      --json        one JSON document: failed[] (member, text); members,\n"
     "                    images, bytes, left_out, failures, seconds\n"},
    {"restore", "[--json] ARCHIVE DIR",
     "extract an archive of backup into a new or empty directory, checking it", cmd_restore,
     "Extracts every member below DIR (absent or empty; the installation root is\n"
     "refused), never outside it: no member with .., an absolute name or a path\n"
     "through a link.  The tree is built in a hidden directory inside DIR and\n"
     "moved into place only when every member's SHA-256 matched the manifest; on\n"
     "any failure DIR is left as it was (exit 5, or 6 for an I/O error).  Owners\n"
     "are kept when run as root.  The live catalog is never written.\n"
     "      --json        one JSON document: failed[] (member, text); is_restored,\n"
     "                    dir, members, images, bytes, failures, seconds\n"},
    {"locks", "[--json] [--watch[=SECONDS]] [CLIENT [IMAGE]]",
     "show who holds, waits for and polls for the catalog's locks", cmd_locks,
     "Reads /proc/locks and names each locked file under the installation root by\n"
     "the descriptors of the processes that have it open (matched by their mount's\n"
     "device and inode), else by the named image's files or a bounded walk of the\n"
     "images directory; says how many locks could not be named.  A process with a\n"
     "locked file open and no lock on it is shown as polling, one that shares the\n"
     "holder's open file description as sharing.  Without /proc/locks, probes the\n"
     "named image with F_GETLK.  A failure to look ends with status 6.\n"
     "      --json        one JSON document: source, unmatched, outside_root,\n"
     "                    is_changing, locks[] with path, what, client, image, type,\n"
     "                    mode, start, end, pid, command, child_pid, child_argv,\n"
     "                    waiters[] (pid, command, type, mode, start, end, blocker,\n"
     "                    is_pausing), sharers[] (pid, command)\n"
     "      --watch[=SECONDS]  refresh every SECONDS (2; fractions too): in place on a\n"
     "                    terminal with\n"
     "                    how long each lock has been seen held, else one JSON\n"
     "                    document per refresh (seen_seconds)\n"},
    {"lock",
     "[-s|-x] [-n|-w SECONDS] [--remove] [-E CODE] {PATH|--dotf HEADER} -- COMMAND [ARG...]",
     "run COMMAND while holding a stand-alone lock on the lock file PATH", cmd_lock,
     "  -s, --shared      a shared (read) lock\n"
     "  -x, --exclusive   an exclusive (write) lock, the default\n"
     "  -n, --nonblock    one try: exit 1 (or CODE) at once when the lock is busy\n"
     "  -w, --wait SECONDS  wait up to SECONDS (fractions allowed), then give up\n"
     "                    (exit 1); without -n or -w the wait has no limit\n"
     "      --remove      remove the lock file once the job has gone (not with -s)\n"
     "  -E, --conflict-exit-code CODE  exit with CODE when the lock was not obtained\n"
     "      --dotf HEADER lock the lock file named after the image header HEADER\n"
     "                    (its extension replaced by .lck, a tmp level above it dropped)\n"
     "\n"
     "PATH is created when missing; options go before it.  COMMAND runs as a job\n"
     "of its own (its process group) that holds the lock on one inherited\n"
     "descriptor, KRAVNCAT_LOCK_FD, so the lock outlives a killed kravncat for as\n"
     "long as the job runs.  A signal sent to kravncat reaches the job once, and\n"
     "kravncat waits for the whole job before it releases the lock.  The exit\n"
     "status is COMMAND's; when signal N ended it, kravncat ends by signal N too.\n"},
    {"image-lock", "[-s|-x] [-n|-w SECONDS] CLIENT IMAGE -- COMMAND [ARG...]",
     "run COMMAND as a reader (-s) or writer (-x, the default) of one catalog image",
     cmd_image_lock,
     "  -s, --shared      hold the image's read lock, as a reader of the catalog does\n"
     "  -x, --exclusive   hold the image's write lock, as a writer does (default)\n"
     "  -n, --nonblock    one try: exit 1 at once when the image is busy\n"
     "  -w, --wait SECONDS  wait up to SECONDS (fractions allowed), then exit 1\n"
     "\n"
     "The image must exist; it is opened under its directory's .lck lock.  Without\n"
     "-n or -w the wait follows the configured IMAGE_LOCK_TRY_COUNT and\n"
     "IMAGE_LOCK_TRY_DELAY (exit 1 when the lock was not obtained).  COMMAND's\n"
     "job holds the image's lock on one inherited descriptor and runs as for lock.\n"},
    {"idirstruct", "", "print the image directory structure in force", cmd_idirstruct,
     "Prints 1 or 2; \"2 (default: no IDIRSTRUCT file)\" when the catalog has no\n"
     "structure file.  A missing installation root is an error (exit 3).\n"},
    {"version", "", "print the version and the installation root", cmd_version, ""},
    {"sample", "DIR", "create a sample installation in the new directory DIR", cmd_sample,
     kSampleHelp.c_str()},
    {"help", "[COMMAND]", "show the tool's help, or that of COMMAND", cmd_help, ""},
};

// Like every run function, this gets argv[0] as the word that chose it, "version" or "--version",
// with argc counting that word; the user's arguments start at argv[1].
int cmd_version(const Command &cmd, int argc, char **argv)
{
    // The row itself goes to the parser, so the same parsing code serves whichever command it is
    // given.
    cli::Options opts(cmd, argc, argv, "", {});
    // The order matters: operands are looked at only after next() has reported the end of the
    // options. When either step ends the command early, result() holds the exit status to return,
    // so nothing is printed below.
    if (opts.next() != cli::kDone || !opts.want_operands(0, 0, ""))
        return opts.result();
    // KRAVNCAT_VERSION is pasted in as a string literal by the build, and the #error near the top
    // stops a build that lacks it. The root is printed with it because it is fixed at compile
    // time: two builds of one version can work on different catalogs.
    output::line(std::string("kravncat ") + KRAVNCAT_VERSION + ", catalog library root " +
                 catalog::paths::root);
    // Not yet the final word: main passes this status through output::finish and goes on with what
    // that returns.
    return exit_status::kSuccess;
}

// Builds the whole help in one string and hands it over in a single call. The command list comes
// from the table, so a new row shows up here with no edit.
void print_tool_help()
{
    // The first operand must be a std::string, since two string literals cannot be joined with +.
    // The usage lines are one literal, merged by the compiler before the root is appended.
    std::string text = std::string("Usage: kravncat COMMAND [OPTION...] [ARGUMENT...]\n"
                                   "       kravncat COMMAND --help\n"
                                   "       kravncat --help | --version\n\n"
                                   "Works with the backup catalog under ") +
                       catalog::paths::root + ".\n\nCommands:\n";
    // The separating space is added only when there is a synopsis, so "version" yields "  version"
    // with no trailing blank, while "sample" yields "  sample DIR". A long synopsis brings its own
    // line break and indentation, as the row of backup does.
    for (const Command &c : kCommands)
        text += std::string("  ") + c.name + (*c.synopsis != '\0' ? " " : "") + c.synopsis +
                "\n      " + c.summary + "\n";
    // These options belong to the tool and have no row in the table, so this text must be kept in
    // step by hand with take_log_options and with the words dispatch compares.
    text += "\nOptions:\n"
            "  -h, --help     show this help\n"
            "  -V, --version  print the version and the installation root\n"
            "  -v, --verbose  show the library's log lines as they come\n"
            "  -q, --quiet    show no line of the library, only the tool's error line\n\n"
            "The library's log lines are held and shown only when the command fails,\n"
            "before its one error line: a success and a busy lock under -n or -w are\n"
            "silent.  -v and -q may come before COMMAND or among its options.\n\n";
    // The exit status list is taken from exit_status, so the help does not keep a second copy of
    // it that could drift from the codes.
    output::text(text + exit_status::table_text());
}

// Compares whole names, with no abbreviations: "lock" finds lock and never locks, and "loc" finds
// nothing. The pointer leads into the static table, so it stays valid while the command runs and
// nobody frees it.
const Command *find_command(std::string_view name)
{
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    // An unknown name is no error here. The two callers that pass a word typed by the user,
    // dispatch and cmd_help, test for null and word their own message.
    return nullptr;
}

// "help" alone: the tool's help; "help COMMAND": that command's.
int cmd_help(const Command &cmd, int argc, char **argv)
{
    // cmd is the row of help itself; the command being asked about is an operand and is looked up
    // further down.
    cli::Options opts(cmd, argc, argv, "", {});
    // One operand at most is accepted here, against none in cmd_version. Since dispatch sends
    // --help to this function too, "kravncat --help lock" prints the help of lock just as
    // "kravncat help lock" does.
    if (opts.next() != cli::kDone || !opts.want_operands(0, 1, ""))
        return opts.result();
    if (opts.operand_count() == 0) {
        print_tool_help();
        return exit_status::kSuccess;
    }
    // operands()[0] may be read only because the count of zero has returned above.
    const Command *about = find_command(opts.operands()[0]);
    // The comma operator runs fail first and discards its value; result() is then evaluated and
    // gives the status to return. Swapping the two would read the status before the failure was
    // recorded.
    if (about == nullptr)
        return opts.fail(std::string("unknown command '") + opts.operands()[0] + "'"),
               opts.result();
    cli::print_help(*about);
    return exit_status::kSuccess;
}

// -v and -q before the subcommand, as after it.
int take_log_options(int argc, char **argv)
{
    // Starts at 1 to step over the program's name.
    int i = 1;
    for (; i < argc; i++) {
        // The scan ends at the first word that is neither option, so later words are left to the
        // subcommand's own parser. Joined letters are not split: "-vq" stops the loop, and
        // dispatch then reports it as an unrecognized option.
        std::string_view word = argv[i];
        if (word == "-v" || word == "--verbose")
            library_log::set_mode(library_log::Mode::verbose);
        else if (word == "-q" || word == "--quiet")
            library_log::set_mode(library_log::Mode::quiet);
        else
            break;
    }
    // The number of words consumed, without the program's name: for "kravncat -v -q locks" the
    // loop stops at i = 3 and 2 is returned. With no such option i is still 1 and the result is 0.
    return i - 1;
}

// Turns the command line into one call of a run function and returns its status. Errors in
// choosing the command end here as usage errors, before any run function is entered.
int dispatch(int argc, char **argv)
{
    int taken = take_log_options(argc, argv);
    // Shifting both keeps argv[1] as the next word to read. For "kravncat -v locks" one word is
    // taken: argc falls from 3 to 2, argv[0] becomes "-v" and argv[1] "locks". From here on
    // argv[0] is therefore not reliably the program's name.
    argc -= taken;
    argv += taken;
    // Tested after the shift, so "kravncat -v" alone is a missing command as well. It also guards
    // the read of argv[1] that follows.
    if (argc < 2)
        return cli::usage_error("missing command");
    std::string_view word = argv[1];
    // The tool's own options are its help and version subcommands, whose
    // surplus arguments are usage errors as theirs are.
    if (word == "--help" || word == "-h")
        return cmd_help(*find_command("help"), argc - 1, argv + 1);
    // Tested before the table lookup because no row bears these spellings; they would otherwise be
    // reported as unrecognized options.
    if (word == "--version" || word == "-V")
        return cmd_version(*find_command("version"), argc - 1, argv + 1);
    const Command *cmd = find_command(word);
    // A leading dash only selects the wording: "--foo" is called an unrecognized option, "foo" an
    // unknown command.
    if (cmd == nullptr)
        return cli::usage_error(
            std::string(word.front() == '-' ? "unrecognized option '" : "unknown command '") +
            argv[1] + "'");
    // Done once a command is known to run and before it starts, so that its library calls find the
    // routing in place; -v and -q have already set the mode by then. The paths for --help and
    // --version return without it.
    library_log::route();
    // Drops one more word, so the run function sees the subcommand's name as argv[0].
    return cmd->run(*cmd, argc - 1, argv + 1);
}

// With almost no address space left (ulimit -v of a few MB) the C++
// runtime cannot even allocate the bad_alloc it would throw, and ends the
// process through std::terminate with no exception active: that is being
// out of memory too, and gets its status and one line rather than an
// abort.  Anything else that terminates stays the fault it is.
[[noreturn]] void on_terminate()
{
    // Null when std::terminate was called with no exception being handled, the case described
    // above.
    std::exception_ptr active = std::current_exception();
    bool out_of_memory = active == nullptr;
    if (active != nullptr) {
        try {
            // An exception_ptr does not reveal its type, so the exception is thrown again here and
            // sorted by the handlers. Those derived from bad_alloc count as out of memory too; the
            // catch-all keeps any other from leaving this function and leaves the flag false.
            std::rethrow_exception(active);
        } catch (const std::bad_alloc &) {
            out_of_memory = true;
        } catch (...) {
        }
    }
    // main catches bad_alloc alone, so any other exception that escapes a command arrives here and
    // ends in SIGABRT.
    if (!out_of_memory)
        std::abort();
    // A constant array needs no memory at run time; a std::string might need some just when there
    // is none. The wording equals main's, so both ways of running out of memory look alike to the
    // user.
    static const char line[] = "kravncat: out of memory\n";
    // write goes straight to the descriptor, past stdio and its buffers. The length is sizeof less
    // one, 24 bytes, to leave out the closing NUL.
    ssize_t n = write(STDERR_FILENO, line, sizeof line - 1);
    (void)n;
    // A terminate handler must not return. _exit also skips static destructors and exit handlers,
    // which might allocate again; output still in stdio buffers is dropped with them.
    _exit(exit_status::kNoMemory);
}

// Before any other static object of the tool is built: those allocate too.
[[gnu::constructor(101)]] void install_terminate_handler()
{
    // Lower constructor priorities run earlier, and 101 is the first one not reserved for the
    // implementation. The handler may thus be called before main and before the tool's static
    // objects exist, so on_terminate must not come to depend on one.
    std::set_terminate(on_terminate);
}

} // namespace

} // namespace kravncat

// The order of the end is fixed: the command returns and its locals are destroyed, then the output
// is finished, and only then may the tool end itself by a signal.
int main(int argc, char **argv)
{
    using namespace kravncat;
    // Only a starting value: whatever reaches the code after the try block has set the status,
    // either from dispatch or in the handler.
    int status = exit_status::kSystem;
    try {
        status = dispatch(argc, argv);
    } catch (const std::bad_alloc &) {
        // The stack is already unwound here, so the failed command's objects are gone and their
        // memory is free again. The held library lines come first, ahead of the tool's own error
        // line, as the help promises.
        library_log::show_held();
        std::fputs("kravncat: out of memory\n", stderr);
        status = exit_status::kNoMemory;
    }
    // Must precede end_by, since death by a signal flushes no stdio buffer. The status is compared
    // afterwards because finish may change it: the tool dies by signal N only if the status is
    // still kSignalBase + N. With SIGTERM (15) that is kSignalBase + 15. A COMMAND that merely
    // exits with that same number leaves ending_signal() at 0, and the tool then exits normally
    // with it.
    status = output::finish(status);
    // COMMAND of lock or image-lock died of a signal: so does the tool, its
    // lock released and its output closed.
    if (int sig = job::ending_signal(); sig != 0 && status == exit_status::kSignalBase + sig)
        job::end_by(sig);
    // Also reached should end_by return because the signal did not end the process; the shell then
    // still learns of it from kSignalBase + N.
    return status;
}
