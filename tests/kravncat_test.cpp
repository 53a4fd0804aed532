// kravncat as a script meets it: a process run on a sandbox root, judged by
// its standard output, standard error and exit status.
#include "json_names.h"
#include "kt.h"
#include "tool_process.h"
#include "tool_wrappers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KRAVNCAT_SANDBOX
#error "KRAVNCAT_SANDBOX must name the sandbox build of kravncat"
#endif

namespace
{

using kt::joined;
using kt::ToolProcess;
using kt::ToolResult;
using Args = std::vector<std::string>;

// Client and image are also a path: the file sits in a directory named after the client, as kDir
// spells out. Tests put both names into the messages they expect, so a change here must be
// followed by the rows that write c1 or the image name out by hand.
constexpr char kClient[] = "c1";
// The ten digits are the image's timestamp, and the directory in kDir is that number with its last
// six digits set to zero: 1234567890 belongs in 1234000000. Other images made in kDir must have a
// timestamp that starts with 1234, or the tool will not find them there.
constexpr char kImage[] = "pol_1234567890_FULL.f";
// The image directory in structure 2.
constexpr char kDir[] = "quillmere/db/images/c1/1234000000";

// Runs the sandbox build to its end and hands back its output, error text and exit status or
// signal. AFullDiskIsAWriteError passes /dev/full as stdout_path, a device that opens normally but
// fails any write with "No space left on device".
ToolResult kravncat(const Args &args, const std::string &stdout_path = "")
{
    // The arguments stay separate words of a vector, so a name with a newline, a quote or a byte
    // outside UTF-8 can be passed without quoting it first.
    Args argv = {KRAVNCAT_SANDBOX};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::run_tool(argv, stdout_path);
}

// Gives the same command line as kravncat() but does not run it. It serves the callers that need
// the process while it is still running (ToolProcess), or that wrap it: as_unprivileged, runnable,
// shell_line.
Args with_tool(const Args &args)
{
    Args argv = {KRAVNCAT_SANDBOX};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A path as the tool prints it, under its own root: lib("var/plain") is
// "/proc/self/cwd/var/plain". Expected output is built with this; sb.path is for the files as the
// test itself reaches them.
std::string lib(const std::string &rel)
{
    return kt::Sandbox::lib(rel);
}

// The tool's own lines on standard error, without the library's log lines.
std::vector<std::string> tool_lines(const std::string &err)
{
    // A library line has a level word and a space right after the program name, while the tool's
    // own lines have a command name and a colon there. So "kravncat: ERROR db_..." is dropped and
    // "kravncat: image-list: c1 ..." is kept. Being static, the expression is compiled once for
    // all the calls.
    static const std::regex library_line("^kravncat: (DEBUG|INFO|WARNING|ERROR|CRITICAL) ");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < err.size()) {
        // A last line without a newline gives npos here. The length end - start is then far too
        // large, and substr cuts it down to what is left of the text.
        std::size_t end = err.find('\n', start);
        std::string line = err.substr(start, end - start);
        if (!std::regex_search(line, library_line))
            lines.push_back(line);
        // npos must not reach the addition: npos + 1 wraps round to 0, and the loop would start
        // over at the first line for ever.
        start = end == std::string::npos ? err.size() : end + 1;
    }
    return lines;
}

// The separator ends a part rather than standing between two: "a\nb\n" gives two parts, not three,
// and an empty text gives none. Empty parts in the middle are kept, so an unexpected blank line
// still shows up in a comparison or a count.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(sep, start);
        if (end == std::string::npos)
            end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

using kt::name_bytes;

// A catalog in structure 2 with one plain image c1/pol_1234567890_FULL.f.
class Kravncat : public kt::SandboxTest
{
protected:
    void SetUp() override
    {
        // Sets the structure explicitly, so that the image path in kDir is the one the tool
        // builds. Tests that need another structure overwrite or remove this file.
        sb.write("quillmere/db/IDIRSTRUCT", "2\n");
        // The image has a header file but no catstore list. That is why check-large answers "not
        // large" for it and image-list prints a single path, until a test adds a list.
        sb.write(std::string(kDir) + "/" + kImage);
        // One try a second, so that waits in these tests end soon.
        sb.write_config("IMAGE_LOCK_TRY_COUNT = 30\nIMAGE_LOCK_TRY_DELAY = 1\n");
    }
};

// ---- the command line ------------------------------------------------------

struct LineCase {
    Args args;
    int exit;
    // The match is against the whole text, so an empty pattern demands that nothing at all was
    // printed, and a literal dot or plus sign needs a backslash.
    const char *out; // a regular expression the whole output must match
    const char *err; // the same for the tool's own lines on standard error
};

// The rows run on the fixture's catalog because some of them succeed. The start-backup row expects
// exactly two paths, so a file added to SetUp in a place that is selected for a backup would break
// it.
TEST_F(Kravncat, CommandLineTable)
{
    const std::string usage = "Try 'kravncat --help'\\.";
    // In these patterns "[^]*" matches across line ends while ".*" stops at one. A row ending in
    // "\n.*" therefore allows exactly one more line, the hint to try --help, and would fail if a
    // third line were printed.
    const LineCase cases[] = {
        {{}, 2, "", "kravncat: missing command\nTry 'kravncat --help'\\."},
        {{"bogus"}, 2, "", "kravncat: unknown command 'bogus'\nTry 'kravncat --help'\\."},
        {{"--bogus"}, 2, "", "kravncat: unrecognized option '--bogus'\nTry 'kravncat --help'\\."},
        {{"--help"}, 0, "Usage: kravncat COMMAND[^]*\nExit status:\n[^]*128\\+N[^]*", ""},
        {{"-h"}, 0, "Usage: kravncat COMMAND[^]*", ""},
        {{"help"}, 0, "Usage: kravncat COMMAND[^]*", ""},
        {{"--version"}, 0, "kravncat [0-9.]+, catalog library root /proc/self/cwd\n", ""},
        {{"-V"}, 0, "kravncat [0-9.]+, catalog library root /proc/self/cwd\n", ""},
        {{"version", "x"}, 2, "", "kravncat: version: unexpected argument 'x'\n.*"},
        {{"--version", "x"}, 2, "", "kravncat: version: unexpected argument 'x'\n.*"},
        {{"--help", "x"}, 2, "", "kravncat: help: unknown command 'x'\n.*"},
        {{"help", "nosuch"}, 2, "", "kravncat: help: unknown command 'nosuch'\n.*"},
        {{"-h", "--json"}, 2, "", "kravncat: help: unrecognized option '--json'\n.*"},
        {{"classify", "--help"}, 0, "Usage: kravncat classify [^]*", ""},
        {{"classify", "--", "--help"}, 0, "--help\timage=0\tstreams=0\ttimestamp_dir=0\n", ""},
        {{"classify", kImage, "1234567890", "STREAMS_1"},
         0,
         "pol_1234567890_FULL\\.f\timage=1 timestamp=1234567890\tstreams=0\ttimestamp_dir=0\n"
         "1234567890\timage=0\tstreams=0\ttimestamp_dir=1\n"
         "STREAMS_1\timage=0\tstreams=1\ttimestamp_dir=0\n",
         ""},
        {{"classify"},
         2,
         "",
         "kravncat: classify: missing operand: NAME\nTry 'kravncat classify --help'\\."},
        {{"image-list", kClient},
         2,
         "",
         "kravncat: image-list: missing operand: CLIENT IMAGE\nTry 'kravncat image-list "
         "--help'\\."},
        {{"image-list", kClient, kImage, "x"},
         2,
         "",
         "kravncat: image-list: unexpected argument 'x'\n.*"},
        {{"check-large", kClient}, 2, "", "kravncat: check-large: missing operand.*\n.*"},
        {{"idirstruct"}, 0, "2\n", ""},
        {{"idirstruct", "x"}, 2, "", "kravncat: idirstruct: unexpected argument 'x'\n.*"},
        {{"start-backup", "--frob"},
         2,
         "",
         "kravncat: start-backup: unrecognized option '--frob'\nTry 'kravncat start-backup "
         "--help'\\."},
        {{"start-backup", "-z"}, 2, "", "kravncat: start-backup: invalid option -- 'z'\n.*"},
        {{"start-backup", "--json=1"},
         2,
         "",
         "kravncat: start-backup: option '--json' doesn't allow an argument\n.*"},
        {{"locks", "--json=yes"},
         2,
         "",
         "kravncat: locks: option '--json' doesn't allow an argument\n.*"},
        {{"locks", "c1", "img", "extra"},
         2,
         "",
         "kravncat: locks: unexpected argument 'extra'\n.*"},
        {{"sample"}, 2, "", "kravncat: sample: missing operand: DIR\n.*"},
        {{"sample", "a", "b"}, 2, "", "kravncat: sample: unexpected argument 'b'\n.*"},
        {{"help", "x"}, 2, "", "kravncat: help: unknown command 'x'\n.*"},
        {{"start-backup", "--time"},
         2,
         "",
         "kravncat: start-backup: option '--time' requires an argument\n.*"},
        {{"start-backup", "--time=abc"},
         2,
         "",
         "kravncat: start-backup: --time wants seconds since the epoch, not 'abc'\n.*"},
        {{"start-backup", "--time", " 12"}, 2, "", "kravncat: start-backup: --time wants.*\n.*"},
        {{"start-backup", "--time", "99999999999"},
         2,
         "",
         "kravncat: start-backup: --time wants.*\n.*"},
        {{"start-backup", "extra"},
         2,
         "",
         "kravncat: start-backup: unexpected argument 'extra'\n.*"},
        {{"start-backup", "--time=1234526400", "--label", "l", "--name=n", "--schedule", "INCR"},
         0,
         "/proc/self/cwd/quillmere/db/IDIRSTRUCT\n/proc/self/cwd/quillmere/db/images\n",
         ""},
        {{"sample"}, 2, "", "kravncat: sample: missing operand: DIR\n.*"},
        {{"lock", "p"}, 2, "", "kravncat: lock: missing operand: COMMAND\n.*"},
        {{"lock"}, 2, "", "kravncat: lock: missing operand: PATH\n.*"},
        {{"lock", "-w", "x", "p", "--", "true"},
         2,
         "",
         "kravncat: lock: -w wants a number of seconds, not 'x'\n.*"},
        {{"lock", "-E", "256", "p", "--", "true"},
         2,
         "",
         "kravncat: lock: -E wants an exit status from 0 to 255, not '256'\n.*"},
        {{"lock", "-n", "-w", "1", "p", "--", "true"},
         2,
         "",
         "kravncat: lock: -n and -w exclude each other\n.*"},
        {{"lock", "--wait=1", "--nonblock", "p", "--", "true"},
         2,
         "",
         "kravncat: lock: -n and -w exclude each other\n.*"},
        {{"image-lock", kClient, kImage},
         2,
         "",
         "kravncat: image-lock: missing operand: COMMAND\n.*"},
        {{"image-lock", kClient}, 2, "", "kravncat: image-lock: missing operand: CLIENT IMAGE\n.*"},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(joined(c.args));
        ToolResult r = kravncat(c.args);
        EXPECT_EQ(r.exit_code, c.exit) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
        // The tool's lines are joined again with a newline between them and none at the end. For
        // that reason the patterns for standard error do not end in "\n", whereas those for
        // standard output do.
        std::string err;
        for (const std::string &line : tool_lines(r.err))
            err += (err.empty() ? "" : "\n") + line;
        EXPECT_TRUE(std::regex_match(err, std::regex(c.err))) << r.err;
    }
}

// Every subcommand `kravncat --help` lists.
std::vector<std::string> subcommands()
{
    // A command row is indented by exactly two spaces and followed by a lower-case name. Text
    // indented further has a space where the letter must be, and an option row has a dash, so
    // neither is taken for a command.
    static const std::regex row("\n  ([a-z][a-z-]*)[ \n]");
    std::string help = kravncat({"--help"}).out;
    // The search begins at the list of commands, so earlier help text cannot add names. If the
    // heading were gone, find would give npos and substr would throw, which fails the calling test
    // instead of giving it an empty list.
    std::string commands = help.substr(help.find("Commands:"));
    std::vector<std::string> names;
    for (auto m = std::sregex_iterator(commands.begin(), commands.end(), row);
         m != std::sregex_iterator(); ++m)
        names.push_back((*m)[1]);
    return names;
}

// Ties the general help to the commands themselves: a name the list shows must have a help text of
// its own, which begins with that same name.
TEST_F(Kravncat, EverySubcommandHasItsHelp)
{
    std::vector<std::string> names = subcommands();
    // These names are looked for first because the loop below would pass without checking anything
    // if subcommands() found no rows.
    for (const char *known : {"start-backup", "image-list", "check-large", "classify", "idirstruct",
                              "verify", "locks", "version", "sample", "help", "lock", "image-lock"})
        EXPECT_NE(std::find(names.begin(), names.end(), known), names.end()) << known;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        ToolResult r = kravncat({name, "--help"});
        EXPECT_EQ(r.exit_code, 0);
        // rfind with position 0 can only match at the very start, so a result of 0 means that the
        // text begins with the usage line.
        EXPECT_EQ(r.out.rfind(std::string("Usage: kravncat ") + name, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--help"), std::string::npos);
        EXPECT_EQ(r.err, "");
        // The help is written, not acted on: no sample, no lock file.
        EXPECT_FALSE(sb.exists("--help"));
    }
}

// ---- never a failure reported as success -------------------------------------

TEST_F(Kravncat, AFullDiskIsAWriteError)
{
    sb.write("quillmere/db/config", "x");
    const Args cases[] = {
        {"start-backup"},
        {"start-backup", "-0"},
        {"start-backup", "--json"},
        {"image-list", kClient, kImage},
        {"image-list", "--json", kClient, kImage},
        {"check-large", kClient, kImage},
        {"classify", kImage},
        {"classify", "--json", kImage},
        {"idirstruct"},
        {"version"},
        {"--version"},
        {"help"},
        {"--help"},
        {"check-large", "--json", kClient, kImage},
        {"verify"},
        {"verify", "--json"},
        {"locks", "--json"},
        {"sample", "s"},
    };
    // The help text of each listed subcommand joins the table, so a command added to the tool
    // later is tried on a full disk without an edit here.
    std::vector<Args> all(std::begin(cases), std::end(cases));
    for (const std::string &name : subcommands())
        all.push_back({name, "--help"});
    for (const Args &args : all) {
        SCOPED_TRACE(joined(args));
        // Output is usually buffered, so the failure may not appear until the last flush. A tool
        // that did not check that flush would exit with 0 although nothing had been written.
        ToolResult r = kravncat(args, "/dev/full");
        EXPECT_EQ(r.exit_code, 6);
        // The vector is compared as a whole: the write error must be reported once, with no second
        // message from the command that was running.
        EXPECT_EQ(tool_lines(r.err),
                  std::vector<std::string>{"kravncat: write error: No space left on device"});
    }
}

TEST_F(Kravncat, AMissingCatalogIsNotAnEmptyList)
{
    // Takes away the whole installation directory, including the configuration and the image, so
    // that the commands meet a missing catalog and not merely an empty one.
    kt::remove_tree(sb.path("quillmere"));
    struct Case {
        Args args;
        int exit;
        std::string line;
    };
    // start-backup names the directory it could not read, with the system's own reason. The image
    // commands name client and image with the library's status. All of them exit with 3, and the
    // empty standard output is checked as well, since a script could take an empty list for an
    // answer.
    const Case cases[] = {
        {{"start-backup"},
         3,
         "kravncat: start-backup: /proc/self/cwd/quillmere/db: No such file or directory"},
        {{"image-list", kClient, kImage},
         3,
         std::string("kravncat: image-list: c1 ") + kImage +
             ": file or directory does not exist (status 227)"},
        {{"check-large", kClient, kImage},
         3,
         std::string("kravncat: check-large: c1 ") + kImage +
             ": file or directory does not exist (status 227)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        ToolResult r = kravncat(c.args);
        EXPECT_EQ(r.exit_code, c.exit);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tool_lines(r.err), std::vector<std::string>{c.line}) << r.err;
    }
}

TEST(KravncatInstalled, AMissingInstallationRootIsAnError)
{
    struct stat st;
    // The expected message depends on the root being absent. On a machine that has it, the command
    // would go on to read a real catalog, so the test is skipped there.
    if (stat(KRAVNCAT_INSTALLED_ROOT, &st) == 0)
        GTEST_SKIP() << KRAVNCAT_INSTALLED_ROOT << " exists on this machine";
    ToolResult r = kt::run_tool({KRAVNCAT_INSTALLED, "start-backup"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    // The raw error text is compared, not tool_lines: with the root missing, not even a log line
    // of the library may appear beside the message.
    EXPECT_EQ(r.err, std::string("kravncat: start-backup: ") + KRAVNCAT_INSTALLED_ROOT +
                         ": No such file or directory\n");
}

// Every command that reads the catalog, on an installation whose root is
// missing, says so by naming the root.
TEST(KravncatInstalled, AMissingInstallationRootIsAnErrorForEveryCatalogCommand)
{
    struct stat st;
    if (stat(KRAVNCAT_INSTALLED_ROOT, &st) == 0)
        GTEST_SKIP() << KRAVNCAT_INSTALLED_ROOT << " exists on this machine";
    const Args cases[] = {
        {"image-list", kClient, kImage},
        {"check-large", kClient, kImage},
        {"image-lock", kClient, kImage, "--", "true"},
        {"verify"},
        {"locks"},
        {"locks", "--watch"},
        {"idirstruct"},
    };
    // The expected line is built from args[0], so a row in this table must begin with the
    // command's name and not with an option such as -v.
    for (const Args &args : cases) {
        SCOPED_TRACE(joined(args));
        Args argv = {KRAVNCAT_INSTALLED};
        argv.insert(argv.end(), args.begin(), args.end());
        ToolResult r = kt::run_tool(argv);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kravncat: " + args[0] + ": " + KRAVNCAT_INSTALLED_ROOT +
                             ": No such file or directory\n");
    }
}

// A sample elsewhere than the root the tool was built for is one it could
// never use.
TEST(KravncatInstalled, SampleOnlyAtTheToolsOwnRoot)
{
    // A plain TEST has no fixture, so it makes its own sandbox. The last check uses it to see that
    // the refused command left no "elsewhere" behind.
    kt::Sandbox sb;
    ToolResult r = kt::run_tool({KRAVNCAT_INSTALLED, "sample", "elsewhere"});
    EXPECT_EQ(r.exit_code, 2);
    // Only the beginning of the message is fixed, up to and including the root the tool was built
    // for. What follows it may change without breaking the test.
    EXPECT_EQ(r.err.rfind(std::string("kravncat: sample: elsewhere is not the installation root ") +
                              KRAVNCAT_INSTALLED_ROOT,
                          0),
              0u)
        << r.err;
    EXPECT_FALSE(sb.exists("elsewhere"));
}

// The number is 2 both with the file and without it, so only the remark in parentheses tells a
// script whether the structure was set or assumed. Both are successes, with nothing on standard
// error.
TEST_F(Kravncat, IdirstructSaysWhenTheStructureIsTheDefault)
{
    EXPECT_EQ(kravncat({"idirstruct"}).out, "2\n");
    ::unlink(sb.path("quillmere/db/IDIRSTRUCT").c_str());
    ToolResult r = kravncat({"idirstruct"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "2 (default: no IDIRSTRUCT file)\n");
    EXPECT_EQ(r.err, "");
}

// ---- what goes to standard error ------------------------------------------------

// The catalog of the Kravncat fixture, with var/global a link so that the
// selection logs a line of its own on success.
class KravncatQuiet : public Kravncat
{
protected:
    void SetUp() override
    {
        // The base class comes first: it writes the catalog and the configuration that the rest of
        // this class's tests run on.
        Kravncat::SetUp();
        sb.mkdir("srv/global");
        // The target is read relative to the link's own directory, var, so "../srv/global" leads
        // to srv/global, which was made just before.
        sb.symlink("../srv/global", "var/global");
    }
};

// In this fixture start-backup does have a library line to say, because of the link in var/global.
// The test thus proves that the line is held back on success, not that there was none.
TEST_F(KravncatQuiet, ASuccessLeavesStandardErrorEmpty)
{
    const Args cases[] = {
        {"start-backup"},
        {"start-backup", "--json"},
        {"image-list", kClient, kImage},
        {"check-large", kClient, kImage},
        {"classify", kImage},
        {"idirstruct"},
        {"verify"},
        {"locks"},
        {"lock", "lockfile", "--", "true"},
        {"lock", "-n", "lockfile", "--", "true"},
        {"image-lock", "-s", kClient, kImage, "--", "true"},
        {"image-lock", "-x", kClient, kImage, "--", "true"},
        {"version"},
        {"help"},
        {"sample", "s"},
    };
    for (const Args &args : cases) {
        SCOPED_TRACE(joined(args));
        ToolResult r = kravncat(args);
        EXPECT_EQ(r.exit_code, 0);
        // Standard error is checked unfiltered. tool_lines would remove the library's lines, which
        // are just what must not show here.
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(KravncatQuiet, VerboseShowsTheLibrarysLinesAndQuietNone)
{
    // The text stops before the target of the link, because the check below only compares the
    // beginning of standard error.
    const std::string line =
        "kravncat: DEBUG db_startBackup: " + lib("var/global") + " resolves to ";
    struct Case {
        Args args;
        bool shown;
    };
    // The later of -v and -q wins, on whichever side of the command they stand: "-v start-backup
    // -q" is quiet, and "-q start-backup --verbose" shows the line. With neither option the lines
    // of a successful run stay hidden.
    const Case cases[] = {
        {{"-v", "start-backup"}, true},
        {{"--verbose", "start-backup"}, true},
        {{"start-backup", "-v"}, true},
        {{"start-backup", "--verbose", "--json"}, true},
        {{"start-backup"}, false},
        {{"-q", "start-backup"}, false},
        {{"-v", "start-backup", "-q"}, false},
        {{"-q", "start-backup", "--verbose"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        ToolResult r = kravncat(c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err.rfind(line, 0) == 0, c.shown) << r.err;
        // The second check is needed for the quiet rows: a missing prefix alone would also be true
        // if some other text had been written.
        EXPECT_EQ(r.err.empty(), !c.shown) << r.err;
    }
}

// A failure shows what the library said on the way, then the tool's one
// error line last; -q leaves the error line alone.
TEST_F(KravncatQuiet, AFailureShowsTheHeldLinesThenItsErrorLine)
{
    const std::string dir = kDir;
    // The image has a header and a list, but the one entry the list names has no file in catstore.
    // The library therefore logs an error before the tool prints its own, which gives two lines
    // whose order can be checked.
    sb.write(dir + "/pol_1234567893_FULL.f");
    sb.write(dir + "/catstore/pol_1234567893_FULL.f-list", "/old/gone_entry\n");
    const std::string library = "kravncat: ERROR db_getImgBackupList: error 12 client c1 image "
                                "pol_1234567893_FULL.f";
    const std::string error = "kravncat: image-list: c1 pol_1234567893_FULL.f: missing catstore "
                              "entry " +
                              lib(dir + "/catstore/gone_entry") + " (status 12)";
    struct Case {
        Args options;
        std::vector<std::string> lines;
    };
    // -v gives the same two lines as no option at all: a line already shown as it came must not be
    // repeated when the command fails. Under -q the library's line is dropped and the tool's error
    // line still has to appear.
    const Case cases[] = {
        {{}, {library, error}},
        {{"-v"}, {library, error}},
        {{"-q"}, {error}},
    };
    for (const Case &c : cases) {
        Args args = c.options;
        args.insert(args.end(), {"image-list", kClient, "pol_1234567893_FULL.f"});
        SCOPED_TRACE(joined(args));
        ToolResult r = kravncat(args);
        EXPECT_EQ(r.exit_code, 3);
        // Splitting the raw text checks order and number together, so the tool's line must be the
        // last one.
        EXPECT_EQ(split(r.err, '\n'), c.lines);
    }
}

// An image directory whose lock file the user can never open: the run
// ends at once naming the lock file and the reason, without one retry of
// the lock policy (whose warnings -v would show).
TEST_F(Kravncat, AnUnopenableLockFileIsNamedWithoutRetries)
{
    KT_NEEDS_OTHER_USER();
    // Three tries are allowed, so a tool that left the failure to the retry policy would have
    // retries to log, and the check for "retries remaining" could catch it.
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 3\nIMAGE_LOCK_TRY_DELAY = 1\n");
    // Mode 0755 lets the other user walk down to the image and list its directory but not create
    // anything there. Without it the run could fail on a directory further up and never get as far
    // as the lock file.
    for (const char *rel :
         {"quillmere", "quillmere/db", "quillmere/db/images", "quillmere/db/images/c1", kDir})
        sb.chmod(rel, 0755);
    // The configuration and the image must be readable by the other user as well, so that the lock
    // file is the only thing left that can be refused.
    sb.chmod("quillmere/master.conf", 0644);
    sb.chmod(std::string(kDir) + "/" + kImage, 0644);
    const std::string lock = lib(std::string(kDir) + "/.lck");
    struct Case {
        const char *what;
        bool lock_exists;
    };
    // Both ways to fail are tried: an existing file that the user may not open, and a missing one
    // that the user may not create in the directory. The message must be the same for both.
    for (const Case &c : {Case{"a lock file of root's", true}, Case{"no lock file", false}}) {
        ::unlink(sb.path(std::string(kDir) + "/.lck").c_str());
        if (c.lock_exists)
            sb.write(std::string(kDir) + "/.lck");
        for (const Args &args : std::vector<Args>{{"image-list", kClient, kImage},
                                                  {"check-large", kClient, kImage},
                                                  {"image-lock", kClient, kImage, "--", "true"},
                                                  {"verify"}}) {
            // -v is what makes retry warnings visible. Without it the search for "retries
            // remaining" would have little to find. The command name in the expected line comes
            // from args, because argv now begins with the option.
            Args argv = {"-v"};
            argv.insert(argv.end(), args.begin(), args.end());
            SCOPED_TRACE(std::string(c.what) + ": " + joined(argv));
            ToolResult r = kt::run_tool(kt::as_unprivileged(with_tool(argv)));
            EXPECT_EQ(r.exit_code, 6) << r.err;
            EXPECT_EQ(tool_lines(r.err),
                      std::vector<std::string>{"kravncat: " + args[0] + ": " + lock +
                                               ": cannot open the lock file: Permission denied"})
                << r.err;
            EXPECT_EQ(r.err.find("retries remaining"), std::string::npos) << r.err;
        }
    }
}

// verify stops at the first directory whose lock file cannot be opened,
// rather than spending the policy on every image after it.
TEST_F(Kravncat, VerifyStopsAtTheFirstUnopenableLockFile)
{
    KT_NEEDS_OTHER_USER();
    // The second client is there to be missed. Its directories are opened up like the first one's
    // below, so if verify went on past c1, this image would show in the counters or in a second
    // error line.
    sb.write("quillmere/db/images/c2/1234000000/web_1234500000_FULL.f");
    for (const char *rel :
         {"quillmere", "quillmere/db", "quillmere/db/images", "quillmere/db/images/c1", kDir,
          "quillmere/db/images/c2", "quillmere/db/images/c2/1234000000"})
        sb.chmod(rel, 0755);
    ToolResult r = kt::run_tool(kt::as_unprivileged(with_tool({"-v", "verify"})));
    EXPECT_EQ(r.exit_code, 6);
    // The summary is still printed. One client is counted because c1 had been entered, but no
    // image, and the lock file that would not open counts neither as a failure nor as busy. Only
    // the seconds vary between runs.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("clients 1, images 0, files 0, bytes 0, "
                                                   "failures 0, busy 0, seconds [0-9.]+\n")))
        << r.out;
    EXPECT_EQ(tool_lines(r.err),
              std::vector<std::string>{"kravncat: verify: " + lib(std::string(kDir) + "/.lck") +
                                       ": cannot open the lock file: "
                                       "Permission denied"})
        << r.err;
}

// A catalog on a read-only file system: a bind mount over the images
// directory, remounted read-only.
TEST_F(Kravncat, AReadOnlyCatalogIsNamedWithoutRetries)
{
    const std::string images = sb.path("quillmere/db/images");
    KT_NEEDS_MOUNTS();
    // The directory is mounted onto itself, which makes a mount point of it without moving any
    // file. This first step leaves it writable; the remount further down makes only this mount
    // read-only and not the file system beneath it.
    if (std::system(("mount --bind " + images + " " + images + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no bind mount can be made here";
    // Declared only after the mount has succeeded, so that umount runs however the test ends,
    // including the return inside GTEST_SKIP and a failed check. A mount left behind would get in
    // the way of removing the sandbox.
    struct Unmount {
        std::string dir;
        ~Unmount() { (void)std::system(("umount " + dir).c_str()); }
    } unmount{images};
    if (std::system(("mount -o remount,bind,ro " + images + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "the bind mount cannot be made read-only here";
    for (const Args &args :
         std::vector<Args>{{"-v", "image-list", kClient, kImage}, {"-v", "verify"}}) {
        SCOPED_TRACE(joined(args));
        ToolResult r = kravncat(args);
        EXPECT_EQ(r.exit_code, 6) << r.err;
        // The reason must be the read-only file system, not "Permission denied": the message
        // passes on the system's own error. The command is args[1], since -v stands first in these
        // rows.
        EXPECT_EQ(tool_lines(r.err),
                  std::vector<std::string>{"kravncat: " + args[1] + ": " +
                                           lib(std::string(kDir) + "/.lck") +
                                           ": cannot open the lock file: Read-only file system"})
            << r.err;
        EXPECT_EQ(r.err.find("retries remaining"), std::string::npos) << r.err;
    }
}

// ---- the image commands ------------------------------------------------------

// Refused and unparseable names are reported as names, with the library's
// status, never as an allocation failure; the same under -n, where the
// tool looks the image up itself before the library does.
TEST_F(Kravncat, RefusedNamesTable)
{
    struct Case {
        const char *client;
        const char *image;
        int status;
        const char *shown = nullptr; // the names as the line quotes them, when not as given
    };
    // A name of its own lawful length whose path would not fit.
    const std::string too_long = "pol_1234567890_FULL_" + std::string(1000, 'x') + ".f";
    // The rows keep plain pointers, so too_long has to be declared before the table and outlive
    // the loops. The two names that do not parse as an image give status 10 and the other rows 26.
    // Both kinds exit with 4, so the number in the message is all that tells them apart.
    const Case cases[] = {
        {"..", kImage, 26},
        {"a/b", kImage, 26},
        {".", kImage, 26},
        {kClient, "..", 26},
        {kClient, "a/b.f", 26},
        {"a\\b", kImage, 26, "'a\\b' pol_1234567890_FULL.f"},
        {kClient, "a\\b.f", 26, "c1 'a\\b.f'"},
        {kClient, "no-underscores-in-it", 10},
        {kClient, "pol_x_NOSUCHSCHEDULE.f", 10},
        {kClient, too_long.c_str(), 26},
    };
    // Ten rows, three commands and both settings of -n make sixty runs, and the same line is
    // expected from all of them apart from the command's name.
    for (const char *command : {"image-list", "check-large", "image-lock"}) {
        for (const Case &c : cases) {
            for (bool no_wait : {false, true}) {
                Args args = {command, c.client, c.image};
                if (no_wait)
                    args.insert(args.begin() + 1, "-n");
                // image-lock needs a COMMAND after the names. Without one it would stop with a
                // usage error, status 2, before the names were looked at.
                if (std::strcmp(command, "image-lock") == 0)
                    args.insert(args.end(), {"--", "true"});
                SCOPED_TRACE(joined(args));
                ToolResult r = kravncat(args);
                EXPECT_EQ(r.exit_code, 4);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(tool_lines(r.err),
                          std::vector<std::string>{std::string("kravncat: ") + command + ": " +
                                                   (c.shown != nullptr
                                                        ? std::string(c.shown)
                                                        : std::string(c.client) + " " + c.image) +
                                                   ": client or image name refused (status " +
                                                   std::to_string(c.status) + ")"})
                    << r.err;
            }
        }
    }
}

// The image commands follow the structure the IDIRSTRUCT file sets.
TEST_F(Kravncat, ImageCommandsUseTheStructureInForce)
{
    struct Case {
        const char *structure;
        std::string dir;
    };
    // Structure 1 puts images straight into the client's directory, and structure 2 adds the
    // timestamp directory. The rest of the test is the same for both, so only the directory in the
    // paths may differ.
    const Case cases[] = {
        {"1\n", "quillmere/db/images/c1"},
        {"2\n", kDir},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.structure);
        // The images of the round before must go. If they stayed, a tool that ignored the
        // structure could still find the image at the old place.
        kt::remove_tree(sb.path("quillmere/db/images"));
        sb.write("quillmere/db/IDIRSTRUCT", c.structure);
        sb.write(c.dir + "/" + kImage);
        // The list holds the path an entry once had, and only its last part counts:
        // "/old/place/entry1" is looked for as catstore/entry1 beside this image, which the next
        // line creates.
        sb.write(c.dir + "/catstore/pol_1234567890_FULL.f-list", "/old/place/entry1\n");
        sb.write(c.dir + "/catstore/entry1", "data");

        ToolResult list = kravncat({"image-list", kClient, kImage});
        EXPECT_EQ(list.exit_code, 0) << list.err;
        EXPECT_EQ(list.out, lib(c.dir + "/" + kImage) + "\n" +
                                lib(c.dir + "/catstore/pol_1234567890_FULL.f-list") + "\n" +
                                lib(c.dir + "/catstore/entry1") + "\n");
        ToolResult large = kravncat({"check-large", kClient, kImage});
        EXPECT_EQ(large.exit_code, 0) << large.err;
        // The catstore list makes the image large. Without one, check-large answers "not large",
        // as it does for the fixture's bare image.
        EXPECT_EQ(large.out, "large\n");
        ToolResult idir = kravncat({"idirstruct"});
        EXPECT_EQ(idir.out, c.structure);
    }
}

// With only a few MB of address space the runtime cannot even build the
// exception it would throw: the tool still ends as out of memory, with
// its status and one line, and never by an abort.
TEST_F(Kravncat, ATinyAddressSpaceIsOutOfMemoryNotAnAbort)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitized build reserves far more address space than the limits tried";
#else
    if (kt::emulated())
        GTEST_SKIP() << "qemu-user: the emulator's own address space counts against the limit";
    // The shell sets the limit, in KiB, on itself and then becomes the tool through exec, so the
    // limit applies to the tool and not to the test. The lone "sh" fills $0, which keeps the first
    // word of the command in "$@".
    auto run = [&](int kib, const Args &args) {
        Args argv = {"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$@\"", "sh"};
        Args words = kt::runnable(with_tool(args));
        argv.insert(argv.end(), words.begin(), words.end());
        return kt::run_tool(argv);
    };
    // The least address space the loader starts the tool in (127 below it:
    // the shared libraries do not fit), found by halving; just above it the
    // tool has almost nothing left for itself.
    int low = 1000;
    // The search starts with a limit taken to be too small and one taken to be large enough for
    // the tool to start. It relies on both being true, because neither end is tried by itself.
    int high = 1000000;
    // Throughout the loop low is a limit that ends in 127 and high one that does not. The first
    // try is at 500500, and about fourteen halvings bring the gap down to 100 KiB or less. What
    // follows uses high.
    while (high - low > 100) {
        int mid = (low + high) / 2;
        (run(mid, {"idirstruct"}).exit_code == 127 ? low : high) = mid;
    }
    // Right at that limit the loader and the C library's own start, before
    // any code of the tool runs, may still fail (even by a signal): the
    // tool's part begins a little above it.
    int out_of_memory = 0;
    // Thirty limits, 100 KiB apart, are tried with two commands each. Where exactly memory runs
    // out depends on the machine, so the test sweeps a range and accepts a few outcomes instead of
    // expecting one at a fixed limit.
    for (int kib = high + 100; kib <= high + 3000; kib += 100) {
        for (const Args &args : {Args{"idirstruct"}, Args{"locks", "--json"}}) {
            SCOPED_TRACE("ulimit -v " + std::to_string(kib) + ": " + joined(args));
            ToolResult r = run(kib, args);
            // locks may instead meet the shortage in a call that examines
            // the system (opendir of a /proc or catalog directory): a
            // failure to look, 6, with its one line.
            bool failed_to_look = r.exit_code == 6 && args[0] == "locks" &&
                                  r.err.rfind("kravncat: locks: ", 0) == 0 &&
                                  r.err.find(": Cannot allocate memory\n") != std::string::npos &&
                                  std::count(r.err.begin(), r.err.end(), '\n') == 1;
            // Success, out of memory and a loader that still cannot start the tool are all
            // accepted. An abort is not: it ends the process by a signal, so its exit code is none
            // of these.
            EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 7 || r.exit_code == 127 ||
                        failed_to_look)
                << r.exit_code << " " << r.err;
            if (r.exit_code == 7) {
                out_of_memory++;
                EXPECT_EQ(r.err, "kravncat: out of memory\n");
            }
        }
    }
    // Without this the sweep would also pass if no limit had led to the out-of-memory exit, for
    // instance because the range had missed it.
    EXPECT_GT(out_of_memory, 0);
#endif
}

// A structure that no path can be built in is a damaged catalog for every
// command that works under it: one line naming the file and its value.
TEST_F(Kravncat, AnUnsupportedStructureIsADamagedCatalog)
{
    sb.write(std::string(kDir) + "/" + kImage);
    // idirstruct is in the list too: it must refuse the value, not print it, even though showing
    // the structure is its whole job.
    const std::vector<Args> commands = {
        {"idirstruct"},
        {"image-list", kClient, kImage},
        {"image-lock", kClient, kImage, "--", "true"},
        {"check-large", kClient, kImage},
        {"verify"},
        {"verify", "--json"},
    };
    // 0 and 3 lie just outside the two supported values 1 and 2, and -1 checks a negative number.
    // The message repeats the value as it was written in the file.
    for (const char *value : {"0", "3", "-1"}) {
        sb.write("quillmere/db/IDIRSTRUCT", std::string(value) + "\n");
        for (const Args &args : commands) {
            SCOPED_TRACE(std::string(value) + ": " + joined(args));
            ToolResult r = kravncat(args);
            EXPECT_EQ(r.exit_code, 5) << r.err;
            // This holds for verify --json as well: the damaged structure is found before any
            // output begins, so a reader never gets the start of a JSON document.
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(tool_lines(r.err),
                      std::vector<std::string>{"kravncat: " + args[0] + ": " +
                                               lib("quillmere/db/IDIRSTRUCT") +
                                               ": unsupported image directory structure " + value})
                << r.err;
        }
    }
}

TEST_F(Kravncat, ImageFailuresTable)
{
    const std::string dir = kDir;
    sb.write(dir + "/pol_1234567891_FULL.f");
    // The line has no slash, so no entry name can be taken from it. That counts as damage, exit
    // status 5, while a well-formed line whose file is missing gives 3.
    sb.write(dir + "/catstore/pol_1234567891_FULL.f-list", "no-separator\n");
    sb.write(dir + "/pol_1234567893_FULL.f");
    sb.write(dir + "/catstore/pol_1234567893_FULL.f-list", "/old/gone_entry\n");
    // The name lacks the ".f" ending, so the file is an image but not a header, and check-large
    // answers "no header" with a successful exit.
    sb.write(dir + "/pol_1234567892_FULL");
    // A compressed header: its list is the plain header's, and once an entry
    // was found compressed only compressed names count.
    sb.write(dir + "/pol_1234567894_FULL.f.Zs");
    sb.write(dir + "/catstore/pol_1234567894_FULL.f-list", "/old/kept\n/old/gone_zs\n");
    sb.write(dir + "/catstore/kept.Zl", "data");
    sb.write(dir + "/catstore/gone_zs", "the plain name no longer counts");
    // A header in a timestamp directory that is not its own.
    sb.write("quillmere/db/images/c1/1235000000/pol_1234567895_FULL.f");
    // By its timestamp, pol_1234567895 belongs in 1234000000, but the file was put in 1235000000.
    // The tool works the directory out from the name and does not search others, so the image
    // counts as absent, with -n as well as without.
    const std::string absent = ": file or directory does not exist (status 227)";
    struct Case {
        Args args;
        int exit;
        std::string out;
        std::string line;
    };
    // The image pol_1234567891 appears twice: image-list fails on its damaged list, while
    // check-large still calls it large, since the list only has to exist for that. An empty last
    // field means that the tool must print no line of its own.
    const Case cases[] = {
        {{"image-list", kClient, "pol_1234567891_FULL.f"},
         5,
         "",
         "kravncat: image-list: c1 pol_1234567891_FULL.f: catstore list line names no file "
         "(status 229)"},
        {{"image-list", kClient, "pol_1234567893_FULL.f"},
         3,
         "",
         "kravncat: image-list: c1 pol_1234567893_FULL.f: missing catstore entry " +
             lib(dir + "/catstore/gone_entry") + " (status 12)"},
        {{"image-list", kClient, "pol_1234567899_FULL.f"},
         3,
         "",
         "kravncat: image-list: c1 pol_1234567899_FULL.f: file or directory does not exist "
         "(status 227)"},
        {{"image-list", "c2", kImage},
         3,
         "",
         std::string("kravncat: image-list: c2 ") + kImage +
             ": file or directory does not exist (status 227)"},
        {{"image-list", kClient, "pol_1234567894_FULL.f.Zs"},
         3,
         "",
         "kravncat: image-list: c1 pol_1234567894_FULL.f.Zs: missing catstore entry " +
             lib(dir + "/catstore/gone_zs") + " (status 12)"},
        {{"image-list", kClient, "pol_1234567895_FULL.f"},
         3,
         "",
         "kravncat: image-list: c1 pol_1234567895_FULL.f" + absent},
        {{"image-list", "-n", kClient, "pol_1234567895_FULL.f"},
         3,
         "",
         "kravncat: image-list: c1 pol_1234567895_FULL.f" + absent},
        {{"image-lock", kClient, "pol_1234567895_FULL.f", "--", "true"},
         3,
         "",
         "kravncat: image-lock: c1 pol_1234567895_FULL.f" + absent},
        {{"image-lock", "-n", kClient, "pol_1234567895_FULL.f", "--", "true"},
         3,
         "",
         "kravncat: image-lock: c1 pol_1234567895_FULL.f" + absent},
        {{"check-large", kClient, "pol_1234567895_FULL.f"},
         3,
         "",
         "kravncat: check-large: c1 pol_1234567895_FULL.f" + absent},
        {{"check-large", kClient, kImage}, 0, "not large\n", ""},
        {{"check-large", kClient, "pol_1234567892_FULL"}, 0, "no header\n", ""},
        {{"check-large", kClient, "pol_1234567891_FULL.f"}, 0, "large\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        ToolResult r = kravncat(c.args);
        EXPECT_EQ(r.exit_code, c.exit);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(tool_lines(r.err),
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
            << r.err;
    }
}

// ---- machine-readable output --------------------------------------------------

// Names that a line-based or UTF-8-only reader would lose.
const std::string kNewlineName = "new\nline";
// Byte 0xe9 announces a three-byte sequence in UTF-8, but the name ends there, so it is not valid
// UTF-8. JSON cannot carry it as it stands, which makes this the name that needs a second field.
const std::string kLatin1Name = "caf\xe9";
// Valid in JSON and harmless to a reader of lines, but a shell would split it in two. It tests the
// quoting of the text form.
const std::string kSpaceName = "sp ace";

class KravncatNames : public Kravncat
{
protected:
    void SetUp() override
    {
        // The catalog is made first, then one file for each kind of name under var, a directory
        // that start-backup selects from.
        Kravncat::SetUp();
        sb.write("var/" + kNewlineName, "1");
        sb.write("var/" + kLatin1Name, "2");
        sb.write("var/plain", "3");
        sb.write("var/" + kSpaceName, "4");
    }
};

TEST_F(KravncatNames, StartBackupJsonAndNullRoundTrip)
{
    ToolResult text = kravncat({"start-backup"});
    ASSERT_EQ(text.exit_code, 0) << text.err;

    ToolResult null = kravncat({"start-backup", "--null"});
    ASSERT_EQ(null.exit_code, 0) << null.err;
    ASSERT_FALSE(null.out.empty());
    // The zero byte ends a path instead of standing between two, so the last path has one as well.
    // It is cut off before the split below.
    EXPECT_EQ(null.out.back(), '\0');
    std::vector<std::string> from_null = split(null.out.substr(0, null.out.size() - 1), '\0');
    std::set<std::string> names(from_null.begin(), from_null.end());
    // A set drops repeated names, so equal sizes mean that no path was listed twice.
    EXPECT_EQ(from_null.size(), names.size());
    EXPECT_TRUE(names.count(lib("var/" + kNewlineName)));
    EXPECT_TRUE(names.count(lib("var/" + kLatin1Name)));
    EXPECT_TRUE(names.count(lib("var/plain")));

    ToolResult json = kravncat({"start-backup", "--json", "--label", "nightly"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc.at("label"), "nightly");
    // Only a label was given on the command line, so this also checks that the schedule is FULL
    // when none is named.
    EXPECT_EQ(doc.at("schedule"), "FULL");
    std::vector<std::string> from_json;
    for (const nlohmann::json &entry : doc.at("paths"))
        from_json.push_back(name_bytes(entry, "path"));
    // The vectors are compared, not sets, so both forms must list the same paths in the same
    // order, byte for byte. The NUL form is the reference because it needs no quoting.
    EXPECT_EQ(from_json, from_null);
    // The text form: the same paths, one a line, each name quoted as a
    // shell would need it.
    std::vector<std::string> from_text = split(text.out, '\n');
    // Equal counts show that the newline inside a name did not turn it into two lines of the text
    // form.
    EXPECT_EQ(from_text.size(), from_null.size());
    // The strings looked for hold a backslash and a letter or octal digits, not the byte itself.
    // For the Latin-1 name that is \351, since 3*64 + 5*8 + 1 is 233, which is 0xe9.
    std::set<std::string> lines(from_text.begin(), from_text.end());
    EXPECT_TRUE(lines.count("$'" + lib("var/new\\nline") + "'")) << text.out;
    EXPECT_TRUE(lines.count("$'" + lib("var/caf\\351") + "'")) << text.out;
    EXPECT_TRUE(lines.count("'" + lib("var/sp ace") + "'")) << text.out;
    EXPECT_TRUE(lines.count(lib("var/plain"))) << text.out;
    EXPECT_TRUE(names.count(lib("var/" + kSpaceName)));

    for (const nlohmann::json &entry : doc.at("paths")) {
        // The path field shows U+FFFD, the three bytes ef bf bd, in place of the byte that is not
        // UTF-8. That loses the real name, so this entry alone has path_base64 too. The name with
        // the newline has none, because JSON can escape a newline.
        std::string path = entry.at("path");
        if (path == lib("var/caf\xef\xbf\xbd"))
            EXPECT_EQ(entry.at("path_base64"), "L3Byb2Mvc2VsZi9jd2QvdmFyL2NhZuk=");
        else
            EXPECT_FALSE(entry.contains("path_base64")) << path;
    }
}

TEST_F(KravncatNames, ImageListJsonAndNullRoundTrip)
{
    const std::string dir = kDir;
    sb.write(dir + "/catstore/pol_1234567890_FULL.f-list",
             "/old/" + kLatin1Name + "\n/old/plain\n");
    sb.write(dir + "/catstore/" + kLatin1Name, "a");
    sb.write(dir + "/catstore/plain", "b");
    // The order is part of what is promised: the header, then its list, then the entries in the
    // order the list gives them. Both output forms are compared with this one vector.
    const std::vector<std::string> want = {
        lib(dir + "/" + kImage), lib(dir + "/catstore/pol_1234567890_FULL.f-list"),
        lib(dir + "/catstore/" + kLatin1Name), lib(dir + "/catstore/plain")};

    ToolResult null = kravncat({"image-list", "-0", kClient, kImage});
    ASSERT_EQ(null.exit_code, 0) << null.err;
    EXPECT_EQ(split(null.out.substr(0, null.out.size() - 1), '\0'), want);

    ToolResult json = kravncat({"image-list", "--json", kClient, kImage});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc.at("client"), kClient);
    EXPECT_EQ(doc.at("image"), kImage);
    std::vector<std::string> got;
    for (const nlohmann::json &entry : doc.at("paths"))
        got.push_back(name_bytes(entry, "path"));
    EXPECT_EQ(got, want);

    ToolResult large = kravncat({"check-large", "--json", kClient, kImage});
    ASSERT_EQ(large.exit_code, 0) << large.err;
    nlohmann::json answer = nlohmann::json::parse(large.out);
    // Two separate answers: the name ends as a header's does, and the list written above makes the
    // image large.
    EXPECT_EQ(answer.at("is_header"), true);
    EXPECT_EQ(answer.at("is_large"), true);
}

TEST_F(KravncatNames, ClassifyJsonRoundTrip)
{
    // The checks below go by position: 0 is the image, 4 the timestamp directory, 5 a name with
    // valid multi-byte UTF-8. A name added in the middle would shift them.
    const std::vector<std::string> names = {kImage,     kNewlineName, kLatin1Name,
                                            "\xff\xfe", "1234567890", "\xe2\x82\xac uro"};
    Args args = {"classify", "--json"};
    args.insert(args.end(), names.begin(), names.end());
    ToolResult r = kravncat(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc.at("names").size(), names.size());
    for (std::size_t i = 0; i < names.size(); i++) {
        const nlohmann::json &entry = doc.at("names").at(i);
        EXPECT_EQ(name_bytes(entry, "name"), names[i]);
        EXPECT_EQ(entry.at("is_image"), i == 0);
        EXPECT_EQ(entry.at("is_timestamp_dir"), i == 4);
        EXPECT_EQ(entry.at("is_streams"), false);
    }
    EXPECT_EQ(doc.at("names").at(0).at("timestamp"), 1234567890);
    // A name that is no image has null for its timestamp, not 0, which a reader could take for a
    // real time.
    EXPECT_TRUE(doc.at("names").at(1).at("timestamp").is_null());
    // Two bytes that cannot be decoded become two replacement characters, one for each. The name
    // at position 5 is valid UTF-8, so it gets no name_base64.
    EXPECT_EQ(doc.at("names").at(3).at("name"), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_FALSE(doc.at("names").at(5).contains("name_base64"));
}

// Names in text output: plain when every byte is safe in a shell word,
// else quoted so that the line is one name and a shell gives the bytes
// back.
TEST_F(KravncatNames, TextOutputQuotesNamesAsAShellNeedsThem)
{
    struct Case {
        std::string name;
        std::string shown;
    };
    // The rows cover three forms. Names of harmless characters stay bare. Names with a space, a
    // quote or a shell character go into single quotes. Those with a control byte or a byte
    // outside UTF-8 need $'...' with escapes. An empty name is shown as '' so that its field does
    // not vanish.
    const Case cases[] = {
        {"plain_1234567890_FULL.f", "plain_1234567890_FULL.f"},
        {"a/b-c,d:e@f%g+h=i", "a/b-c,d:e@f%g+h=i"},
        {kSpaceName, "'sp ace'"},
        {"it's", "'it'\\''s'"},
        {"$HOME*", "'$HOME*'"},
        {"", "''"},
        {"\xe2\x82\xac uro", "'\xe2\x82\xac uro'"},
        {kNewlineName, "$'new\\nline'"},
        {"tab\there", "$'tab\\there'"},
        {kLatin1Name, "$'caf\\351'"},
        {"it's\n\\", "$'it\\'s\\n\\\\'"},
        {"\x01\x7f", "$'\\001\\177'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        ToolResult r = kravncat({"classify", c.name});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The first tab on the line ends the name. This works even for the name that contains a
        // tab, because there the output has a backslash and a t.
        EXPECT_EQ(r.out.substr(0, r.out.find('\t')), c.shown);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
        // The shell reads the quoted form back as the very bytes.
        ToolResult back = kt::run_tool({"/bin/bash", "-c", "printf %s " + c.shown});
        // printf %s adds no newline, so the output must equal the name exactly. It is bash and not
        // sh that reads it back, since not every sh knows the $'...' form.
        EXPECT_EQ(back.out, c.name);
    }
}

// A client or image with a space, a newline or a byte outside UTF-8 keeps
// each FAILED line and error line one line, with one reading.
TEST_F(KravncatNames, FailureLinesQuoteTheirNames)
{
    const std::string space_dir = "quillmere/db/images/" + kSpaceName + "/1234000000";
    sb.write(space_dir + "/pol_1234567890_FULL.f");
    sb.write(space_dir + "/catstore/pol_1234567890_FULL.f-list", "/old/lost\n");
    // The newline is in the first part of the name, so the name still parses as an image and
    // verify works on it instead of passing it over.
    const std::string newline_image = "new\nline_1234567891_FULL.f";
    sb.write(std::string(kDir) + "/" + newline_image);
    sb.write(std::string(kDir) + "/catstore/" + newline_image + "-list", "/old/lost\n");

    ToolResult r = kravncat({"verify"});
    EXPECT_EQ(r.exit_code, 5);
    std::vector<std::string> lines = split(r.out, '\n');
    // Two FAILED lines and the summary. The fixture's own image is whole and adds none, and a raw
    // newline in a name would make a fourth line.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[1], "FAILED 'sp ace' pol_1234567890_FULL.f: missing catstore entry '" +
                            lib(space_dir + "/catstore/lost") + "' (status 12)");
    // The image is quoted and the path after it is not: quoting is decided for each name by
    // itself, and this missing entry has only plain characters in its path.
    EXPECT_EQ(lines[0], "FAILED c1 $'new\\nline_1234567891_FULL.f': missing catstore entry " +
                            lib(std::string(kDir) + "/catstore/lost") + " (status 12)");

    ToolResult one = kravncat({"image-list", kSpaceName, kLatin1Name + "_1234567899_FULL.f"});
    EXPECT_EQ(one.exit_code, 3);
    EXPECT_EQ(
        tool_lines(one.err),
        std::vector<std::string>{"kravncat: image-list: 'sp ace' $'caf\\351_1234567899_FULL.f': "
                                 "file or directory does not exist (status 227)"});
}

// ---- lock ------------------------------------------------------------------

// A command that says it runs, then waits for a line on its input.
Args held_until_told(const Args &lock_args)
{
    // The script runs only once the lock has been taken, so a caller that has read "held" knows
    // the lock is in force. It stays so until the caller writes a line. Status 4 then shows that
    // the script came to its own end and that its status was passed on.
    Args args = with_tool(lock_args);
    args.insert(args.end(), {"--", "sh", "-c", "echo held; read x; exit 4"});
    return args;
}

TEST_F(Kravncat, LockExitsWithTheCommandsStatus)
{
    // A command killed by a signal ends the tool by the same signal, so
    // that the calling shell sees it (exit -1 here: no exit status).
    struct Case {
        Args command;
        int exit;
        std::string line;
        int signal = 0;
    };
    // 127 stands for a command that was not found and 126 for one that is there but cannot be run,
    // as a shell reports them. "/" gives the second because a directory cannot be executed.
    const Case cases[] = {
        {{"true"}, 0, ""},
        {{"sh", "-c", "exit 3"}, 3, ""},
        {{"sh", "-c", "kill -TERM $$"}, -1, "", SIGTERM},
        {{"sh", "-c", "kill -KILL $$"}, -1, "", SIGKILL},
        {{"sh", "-c", "kill -QUIT $$"}, -1, "", SIGQUIT},
        {{"./no-such-command"},
         127,
         "kravncat: lock: ./no-such-command: cannot run: No such file or directory"},
        {{"/"}, 126, "kravncat: lock: /: cannot run: Permission denied"},
    };
    // Rows that emulation makes meaningless are collected, not silently left out, and named in the
    // skip message. That message comes at the very end because GTEST_SKIP returns from the test,
    // and the other rows should be checked first.
    std::vector<std::string> unchecked;
    for (const char *mode : {"-x", "-s"}) {
        for (const Case &c : cases) {
            Args args = {"lock", mode, "lockfile", "--"};
            args.insert(args.end(), c.command.begin(), c.command.end());
            // qemu-user runs posix_spawn's child without the memory it
            // shares with its parent, so a failed exec is never reported
            // to the tool: the child just exits 127.
            if (kt::emulated() && !c.line.empty()) {
                unchecked.push_back(joined(args));
                continue;
            }
            SCOPED_TRACE(joined(args));
            ToolResult r = kravncat(args);
            EXPECT_EQ(r.exit_code, c.exit);
            EXPECT_EQ(r.signal, c.signal);
            EXPECT_EQ(tool_lines(r.err), c.line.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.line})
                << r.err;
        }
    }
    // The command's own output and options pass through untouched.
    ToolResult r = kravncat({"lock", "lockfile", "printf", "%s|", "-n", "--", "x"});
    EXPECT_EQ(r.exit_code, 0);
    // Option reading stops at the command's name even without a "--" before it. printf repeats its
    // format for each argument left, so the output proves that -n, -- and x all reached it.
    EXPECT_EQ(r.out, "-n|--|x|");
    if (!unchecked.empty())
        GTEST_SKIP() << "qemu-user: posix_spawn's child shares no memory with the tool, so a "
                        "failed exec is not reported; not checked: "
                     << joined(unchecked);
}

TEST_F(Kravncat, ASecondLockWaitsOrGivesUp)
{
    ToolProcess first(held_until_told({"lock", "lockfile"}));
    ASSERT_EQ(first.read_line(), "held");

    // A busy lock under -n is the answer asked for: as silent as a success.
    ToolResult busy = kravncat({"lock", "-n", "lockfile", "--", "true"});
    // 1 is the answer for a busy lock, and -E replaces it, here with 75, so that a script can tell
    // it from a command that itself exits with 1.
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(busy.err, "");
    EXPECT_EQ(kravncat({"lock", "-n", "-E", "75", "lockfile", "--", "true"}).exit_code, 75);
    // The holder's lock is exclusive, so a shared one is refused too. The next line shows that a
    // lock on another file is not affected.
    EXPECT_EQ(kravncat({"lock", "-s", "-n", "lockfile", "--", "true"}).exit_code, 1);
    EXPECT_EQ(kravncat({"lock", "-n", "otherfile", "--", "true"}).exit_code, 0);

    auto start = std::chrono::steady_clock::now();
    ToolResult timed = kravncat({"lock", "-w", "1", "lockfile", "--", "true"});
    std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(timed.exit_code, 1);
    EXPECT_EQ(timed.err, "");
    // A little under the second asked for, to leave room for rounding and timer slack. A tool that
    // gave up at once would still be far below it.
    EXPECT_GE(waited.count(), 0.9);

    // A waiting lock gets through once the first one's command ends.
    ToolProcess waiter(with_tool({"lock", "lockfile", "--", "echo", "through"}));
    // The first holder may be released only after the kernel shows the second one waiting.
    // Otherwise the second could start when the lock was already free, and the test would pass
    // without any waiting having taken place.
    ASSERT_TRUE(kt::eventually([&] { return kt::waits_for_a_lock(waiter.pid()); }));
    EXPECT_TRUE(waiter.running());
    first.write("go\n");
    EXPECT_EQ(first.wait().exit_code, 4);
    ToolResult after = waiter.wait();
    EXPECT_EQ(after.exit_code, 0);
    EXPECT_EQ(after.out, "through\n");
    // Tried without waiting, so it also shows that the lock was free as soon as the last holder
    // had ended.
    EXPECT_EQ(kravncat({"lock", "-n", "lockfile", "--", "true"}).exit_code, 0);
}

TEST_F(Kravncat, SharedLocksMeet)
{
    ToolProcess first(held_until_told({"lock", "-s", "lockfile"}));
    ASSERT_EQ(first.read_line(), "held");
    // A second shared lock gets in at once, while an exclusive one is refused as long as the first
    // reader holds on. Both use -n, so a wrong result cannot leave the test hanging.
    EXPECT_EQ(kravncat({"lock", "-s", "-n", "lockfile", "--", "true"}).exit_code, 0);
    EXPECT_EQ(kravncat({"lock", "-x", "-n", "lockfile", "--", "true"}).exit_code, 1);
    first.write("go\n");
    EXPECT_EQ(first.wait().exit_code, 4);
}

// The job inherits one descriptor of the locked file, the one
// KRAVNCAT_LOCK_FD names, above standard error even when the caller closed
// standard input and standard error, and none of the image directory's
// lock nor any other of the library's.
TEST_F(Kravncat, TheJobGetsOneLockDescriptor)
{
    struct Case {
        Args args;
        std::string file; // the locked file, as /proc shows it
    };
    // The files are given as sb.path because /proc shows the resolved path, not the tool's own
    // view of its root. In the --dotf row, d/tmp/img_1.f is locked through d/img_1.lck: the tmp
    // directory and the ending fall away.
    const Case cases[] = {
        {{"lock", "lockfile"}, sb.path("lockfile")},
        {{"lock", "-s", "lockfile"}, sb.path("lockfile")},
        {{"lock", "--dotf", "d/tmp/img_1.f"}, sb.path("d/img_1.lck")},
        {{"image-lock", "-s", kClient, kImage}, sb.path(std::string(kDir) + "/" + kImage)},
        {{"image-lock", "-x", kClient, kImage}, sb.path(std::string(kDir) + "/" + kImage)},
        // The image's lock taken ahead of the library's, a stream of its own.
        {{"image-lock", "-x", "-n", kClient, kImage}, sb.path(std::string(kDir) + "/" + kImage)},
        {{"image-lock", "-s", "-w", "5", kClient, kImage},
         sb.path(std::string(kDir) + "/" + kImage)},
    };
    for (const Case &c : cases) {
        // With standard input and standard error closed, descriptors 0 and 2 are free, and a newly
        // opened file gets the lowest free number. The lock would then land where the command
        // expects its input, so the tool has to move it above 2.
        for (bool closed : {false, true}) {
            Args args = c.args;
            // COMMAND itself lists its descriptors, and names the lock's.
            args.insert(args.end(), {"--", "sh", "-c",
                                     "echo \"fd $KRAVNCAT_LOCK_FD\"; ls -l /proc/$$/fd | "
                                     "sed -n 's/.* \\([0-9]*\\) -> /\\1 /p'"});
            SCOPED_TRACE(joined(args) + (closed ? " <&- 2>&-" : ""));
            ToolResult r =
                closed ? kt::run_tool({"/bin/sh", "-c",
                                       "exec " + kt::shell_line(with_tool(args)) + " <&- 2>&-"})
                       : kravncat(args);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            // sb.exists takes a path relative to the sandbox, so the sandbox directory and the
            // slash after it are cut off. The file must still be there after the command has
            // ended.
            EXPECT_TRUE(sb.exists(c.file.substr(sb.dir().size() + 1)));
            std::vector<std::string> lines = tool_lines(r.out);
            ASSERT_FALSE(lines.empty());
            ASSERT_EQ(lines[0].rfind("fd ", 0), 0u) << r.out;
            int fd = std::stoi(lines[0].substr(3));
            EXPECT_GT(fd, 2);
            std::vector<std::string> of_file;
            for (const std::string &l : lines)
                if (l.find(c.file) != std::string::npos)
                    of_file.push_back(l);
            // One line and no more: a second descriptor of the same file in the job could keep the
            // lock alive, or give it up, behind the tool's back. The number must be the one the
            // environment variable names.
            EXPECT_EQ(of_file, std::vector<std::string>{std::to_string(fd) + " " + c.file})
                << r.out;
            // The slash matters in this search: it finds the lock file of the image directory but
            // not d/img_1.lck, which the --dotf row rightly shows.
            EXPECT_EQ(r.out.find("/.lck"), std::string::npos) << r.out;
        }
    }
}

// Out of descriptors, the image commands end at once with 6, naming the
// lock file they were about to open: the library is not left to retry
// (its retry lines would show under -v).
TEST_F(Kravncat, ImageCommandsOutOfDescriptorsEndAtOnce)
{
    sb.write(std::string(kDir) + "/" + kImage, "header\n");
    const std::vector<Args> commands = {
        {"-v", "image-list", kClient, kImage},
        {"-v", "check-large", kClient, kImage},
        {"-v", "image-lock", kClient, kImage, "--", "true"},
        {"-v", "image-lock", "-w", "1", kClient, kImage, "--", "true"},
    };
    for (const Args &args : commands) {
        int ended = 0;
        // A limit of n allows the descriptors 0 to n - 1, so 4 leaves just one beyond the standard
        // three. The loop climbs from there to where the commands may have enough.
        for (int limit = 4; limit <= 8; limit++) {
            SCOPED_TRACE("ulimit -n " + std::to_string(limit) + ": " + joined(args));
            Args argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$@\"",
                         "sh"};
            Args run = kt::runnable(with_tool(args));
            argv.insert(argv.end(), run.begin(), run.end());
            ToolResult r = kt::run_tool(argv);
            // Too few descriptors for the loader (or the emulator) to start
            // it: ctest itself leaves the test one of the few open.
            if (r.exit_code == 127 || r.exit_code == 0 || kt::emulator_could_not_load(r))
                continue;
            EXPECT_EQ(r.err.find("retries remaining"), std::string::npos) << r.err;
            // image-lock with the lock held may still lack the descriptors
            // that starting COMMAND takes: then COMMAND could not be run.
            if (r.exit_code == 126) {
                EXPECT_NE(r.err.find(": cannot run: Too many open files\n"), std::string::npos)
                    << r.err;
                continue;
            }
            // Counts only the runs that failed in the way this test is about. How many descriptors
            // the start of the tool takes differs between systems, so no fixed limit is expected
            // to fail, but at least one must.
            ended++;
            EXPECT_EQ(r.exit_code, 6) << r.err;
            EXPECT_NE(r.err.find("kravncat: " + args[1] + ": " + lib(std::string(kDir) + "/.lck") +
                                 ": too many open files\n"),
                      std::string::npos)
                << r.err;
        }
        EXPECT_GT(ended, 0) << joined(args);
    }
}

// The file that does not open under --dotf is the lock file, and the
// line names it, not the header it is named after.
TEST_F(Kravncat, AnUnopenableDotfLockFileIsNamed)
{
    sb.write("d/img_2.f", "header\n");
    // A directory stands where the lock file belongs. Opening it for writing fails for root as
    // well, so the test needs no second user.
    sb.mkdir("d/img_2.lck");
    ToolResult r = kravncat({"lock", "--dotf", "d/img_2.f", "--", "true"});
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(tool_lines(r.err),
              std::vector<std::string>{
                  "kravncat: lock: d/img_2.lck: cannot open the lock file: Is a directory"})
        << r.err;
}

TEST_F(Kravncat, LockFilesByDotfAndRemoval)
{
    EXPECT_EQ(kravncat({"lock", "--dotf", "x/y/tmp/img_1.f", "--", "true"}).exit_code, 0);
    EXPECT_TRUE(sb.exists("x/y/img_1.lck"));
    // The directories x and y are made for the lock file, but tmp is only dropped from the name
    // and must not be created.
    EXPECT_FALSE(sb.exists("x/y/tmp"));

    // The command itself checks that the file is there while it runs, and its status comes back as
    // the tool's. The line after it checks that the file is gone afterwards.
    EXPECT_EQ(kravncat({"lock", "--remove", "gone.lck", "--", "test", "-e", "gone.lck"}).exit_code,
              0);
    EXPECT_FALSE(sb.exists("gone.lck"));
    // Not before the whole job has gone: a child COMMAND left behind still
    // finds the file it works under.  Waiting for that child takes a child
    // subreaper, which qemu-user does not provide.
    if (kt::child_subreaper_works()) {
        // The shell exits at once and leaves its child asleep. The child writes "seen" only if the
        // file is still there 0.2 seconds later, so a release at the shell's end would leave
        // nothing to read.
        EXPECT_EQ(kravncat({"lock", "--remove", "gone.lck", "--", "sh", "-c",
                            "(sleep 0.2; test -e gone.lck && echo there > seen) &"})
                      .exit_code,
                  0);
        EXPECT_EQ(sb.read("seen"), "there\n");
        EXPECT_FALSE(sb.exists("gone.lck"));
    }
    // Readers share their file: none of them may remove it.
    ToolResult shared = kravncat({"lock", "-s", "--remove", "kept.lck", "--", "true"});
    EXPECT_EQ(shared.exit_code, 2);
    EXPECT_NE(shared.err.find("--remove wants an exclusive lock"), std::string::npos) << shared.err;
    // The combination is refused before the path is touched, so no lock file is left behind.
    EXPECT_FALSE(sb.exists("kept.lck"));

    // Unlike --dotf, a path given directly does not get its missing directories made.
    ToolResult r = kravncat({"lock", "no/such/dir/f", "--", "true"});
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(tool_lines(r.err),
              std::vector<std::string>{
                  "kravncat: lock: no/such/dir/f: cannot open the lock file: No such file or "
                  "directory"});
}

// A signal sent to the tool alone reaches the command; the lock is held
// until the command has ended.
TEST_F(Kravncat, SignalsArePassedOnAndTheLockOutlivesThem)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        // A shell runs a trap only between commands, so the short sleeps keep the answer to the
        // signal quick. The trap then waits for input, which holds the command open while the lock
        // is checked, and ends with 9 to show that its status came through.
        ToolProcess holder(with_tool({"lock", "lockfile", "--", "sh", "-c",
                                      "trap 'echo caught; read x; exit 9' TERM INT HUP; echo held; "
                                      "while :; do sleep 0.05; done"}));
        ASSERT_EQ(holder.read_line(), "held");
        // Only the tool's own process gets the signal, not its group, so "caught" can appear only
        // if the tool passed the signal on.
        ASSERT_EQ(::kill(holder.pid(), sig), 0);
        ASSERT_EQ(holder.read_line(), "caught");
        // The tool has had its signal and the command has not ended yet. If the tool had let go of
        // the lock on the signal, this would succeed.
        EXPECT_EQ(kravncat({"lock", "-n", "lockfile", "--", "true"}).exit_code, 1);
        holder.write("go\n");
        ToolResult r = holder.wait();
        EXPECT_EQ(r.exit_code, 9) << r.err;
        EXPECT_EQ(kravncat({"lock", "-n", "lockfile", "--", "true"}).exit_code, 0);
    }
}

// ---- image-lock ---------------------------------------------------------------

TEST_F(Kravncat, AnImageWriteLockKeepsReadersWaiting)
{
    // A reader that waits in the kernel, so that its wait shows in
    // /proc/locks.
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 0\n");
    ToolProcess writer(held_until_told({"image-lock", "-x", kClient, kImage}));
    ASSERT_EQ(writer.read_line(), "held");

    ToolProcess reader(with_tool({"image-list", kClient, kImage}));
    // The writer is told to finish only once the reader is seen waiting. Otherwise the reader
    // might start after the lock had gone and prove nothing.
    ASSERT_TRUE(kt::eventually([&] { return kt::waits_for_a_lock(reader.pid()); }));
    EXPECT_TRUE(reader.running());
    writer.write("go\n");
    EXPECT_EQ(writer.wait().exit_code, 4);
    ToolResult read = reader.wait();
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, lib(std::string(kDir) + "/" + kImage) + "\n");
}

TEST_F(Kravncat, AnImageReadLockLetsReadersThrough)
{
    ToolProcess reader(held_until_told({"image-lock", "-s", kClient, kImage}));
    ASSERT_EQ(reader.read_line(), "held");
    // The list must come back while the first process still holds its shared lock, which it does
    // until the line below is written.
    ToolResult list = kravncat({"image-list", kClient, kImage});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    reader.write("go\n");
    EXPECT_EQ(reader.wait().exit_code, 4);
}

TEST_F(Kravncat, ImageLockNeverCreatesAnImage)
{
    ToolResult r = kravncat({"image-lock", "-x", kClient, "pol_1234567899_FULL.f", "--", "true"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(tool_lines(r.err),
              std::vector<std::string>{"kravncat: image-lock: c1 pol_1234567899_FULL.f: file or "
                                       "directory does not exist (status 227)"});
    // Lock files are commonly created when they are missing. Here the locked file is the image
    // itself, and an empty file made under that name would look like a real image to the other
    // commands.
    EXPECT_FALSE(sb.exists(std::string(kDir) + "/pol_1234567899_FULL.f"));
}

TEST_F(Kravncat, ImageLockExitsWithTheCommandsStatus)
{
    for (const char *mode : {"-s", "-x"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(
            kravncat({"image-lock", mode, kClient, kImage, "--", "sh", "-c", "exit 5"}).exit_code,
            5);
        // kill without an option sends SIGTERM, and the tool has to end by that same signal
        // instead of turning it into an exit number.
        EXPECT_EQ(
            kravncat({"image-lock", mode, kClient, kImage, "--", "sh", "-c", "kill $$"}).signal,
            SIGTERM);
        EXPECT_EQ(kravncat({"image-lock", mode, kClient, kImage, "--", "./nothing"}).exit_code,
                  127);
    }
}

} // namespace
