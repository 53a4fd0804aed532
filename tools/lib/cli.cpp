#include "cli.h"

#include "quote.h"

#include "exit_status.h"
#include "library_log.h"
#include "output.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kravncat
{

namespace cli
{

namespace
{

constexpr int kHelp = kLongOnly - 1;
constexpr int kVerbose = 'v';
constexpr int kQuiet = 'q';

// getopt's own messages name argv[0] only; ours name the subcommand, so
// getopt stays quiet (leading ':') and the text is made here.
std::string bad_option_text(int c, char **argv, int index)
{
    const char *word = index > 0 ? argv[index - 1] : "";
    bool long_option = word[0] == '-' && word[1] == '-';
    if (c == ':')
        return std::string("option '") + word + "' requires an argument";
    // getopt_long names the option in optopt when it is known but was
    // given a value it does not take ("--json=x").
    if (optopt != 0 && long_option)
        return "option '" + std::string(word, std::strcspn(word, "=")) +
               "' doesn't allow an argument";
    if (optopt != 0 && optopt < kLongOnly)
        return std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
    return std::string("unrecognized option '") + word + "'";
}

} // namespace

Options::Options(const Command &cmd, int argc, char **argv, const char *shortopts,
                 const std::vector<option> &longopts, bool in_order)
    : cmd_(cmd), argc_(argc), argv_(argv), shortopts_(in_order ? "+:" : ":"), longopts_(longopts)
{
    shortopts_ += shortopts;
    shortopts_ += "hvq";
    longopts_.push_back({"help", no_argument, nullptr, kHelp});
    longopts_.push_back({"verbose", no_argument, nullptr, kVerbose});
    longopts_.push_back({"quiet", no_argument, nullptr, kQuiet});
    longopts_.push_back({nullptr, 0, nullptr, 0});
    optind = 0; // a full restart of glibc's getopt, "+" included
    opterr = 0;
}

int Options::next()
{
    int c = getopt_long(argc_, argv_, shortopts_.c_str(), longopts_.data(), nullptr);
    // What becomes of the library's lines is the tool's choice, the same
    // for every subcommand; the last of -v and -q counts.
    while (c == kVerbose || c == kQuiet) {
        library_log::set_mode(c == kVerbose ? library_log::Mode::verbose
                                            : library_log::Mode::quiet);
        c = getopt_long(argc_, argv_, shortopts_.c_str(), longopts_.data(), nullptr);
    }
    if (c == -1)
        return kDone;
    if (c == kHelp || c == 'h') {
        print_help(cmd_);
        result_ = exit_status::kSuccess;
        return kStop;
    }
    if (c == '?' || c == ':')
        return fail(bad_option_text(c, argv_, optind));
    return c;
}

bool Options::want_operands(int min, int max, const char *missing)
{
    int n = operand_count();
    if (n < min)
        fail(std::string("missing operand: ") + missing);
    else if (max >= 0 && n > max)
        fail(std::string("unexpected argument '") + operands()[max] + "'");
    else
        return true;
    return false;
}

int Options::fail(const std::string &message)
{
    result_ = usage_error(cmd_, message);
    return kStop;
}

bool misplaced_option(Options &opts, const char *arg)
{
    if (opts.ended_by_dashes() || arg[0] != '-' || arg[1] == '\0' || std::strcmp(arg, "--") == 0)
        return false;
    opts.fail(std::string("option '") + arg + "' after an operand: options go before the operands");
    return true;
}

int usage_error(const Command &cmd, const std::string &message)
{
    // The message may quote what was typed, which may hold any byte.
    std::fprintf(stderr, "kravncat: %s: %s\nTry 'kravncat %s --help'.\n", cmd.name,
                 quote::terminal(message).c_str(), cmd.name);
    return exit_status::kUsage;
}

int usage_error(const std::string &message)
{
    std::fprintf(stderr, "kravncat: %s\nTry 'kravncat --help'.\n",
                 quote::terminal(message).c_str());
    return exit_status::kUsage;
}

void print_help(const Command &cmd)
{
    output::text(std::string("Usage: kravncat ") + cmd.name + (*cmd.synopsis != '\0' ? " " : "") +
                 cmd.synopsis + "\n\n" + cmd.summary + ".\n\n" + cmd.help +
                 (*cmd.help != '\0' ? "\n" : "") +
                 "  -v, --verbose  show the library's log lines as they come\n"
                 "  -q, --quiet    show no line of the library, only the tool's error line\n"
                 "  -h, --help     show this help\n\n"
                 "Exit status: see 'kravncat --help'.\n");
}

bool parse_whole(const char *text, long min, long max, long *out)
{
    // strtol would also take leading blanks and a '+'.
    if (text == nullptr ||
        (std::isdigit(static_cast<unsigned char>(text[0])) == 0 &&
         (text[0] != '-' || std::isdigit(static_cast<unsigned char>(text[1])) == 0)))
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    int err = errno;
    if (err != 0 || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool parse_int(const char *text, int min, int max, int *out)
{
    long v = 0;
    if (!parse_whole(text, min, max, &v))
        return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace cli

} // namespace kravncat

namespace kravncat
{

namespace cli
{

bool parse_seconds(const char *text, double *out)
{
    // Beyond this a wait is as good as without limit, and a timer's fields
    // stay far from overflow.
    constexpr double kMaxSeconds = 1e9;
    if (text == nullptr)
        return false;
    std::size_t digits = std::strspn(text, "0123456789");
    const char *rest = text + digits;
    std::size_t fraction = 0;
    if (*rest == '.') {
        fraction = std::strspn(rest + 1, "0123456789");
        rest += 1 + fraction;
    }
    if (digits + fraction == 0 || *rest != '\0')
        return false;
    double v = std::strtod(text, nullptr);
    if (!(v <= kMaxSeconds))
        return false;
    *out = v;
    return true;
}

} // namespace cli

} // namespace kravncat
