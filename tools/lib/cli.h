// Argument handling for kravncat's subcommands, on getopt_long.
//
// Every subcommand parses its own options with an Options object, which
// adds --help, reports usage errors in one form ("kravncat: SUBCOMMAND:
// MSG" and a pointer to the subcommand's help, exit status 2) and gives the
// operands that follow the options.
#pragma once

#include <getopt.h>
#include <string>
#include <vector>

namespace kravncat
{

namespace cli
{

struct Command {
    const char *name;
    const char *synopsis;
    const char *summary;
    int (*run)(const Command &cmd, int argc, char **argv); // argv[0] is the name
    const char *help; // the options and details that SUBCOMMAND --help adds
};

// What Options::next returns once the options are over.
constexpr int kDone = -1;
// --help was shown (exit 0) or a usage error reported (exit 2): the
// subcommand returns Options::result().
constexpr int kStop = -2;

// The value of a long option that has no short letter.
constexpr int kLongOnly = 0x100;

class Options
{
public:
    // `in_order`: options end at the first operand, so that a command line
    // to run keeps its own options (lock, image-lock).
    Options(const Command &cmd, int argc, char **argv, const char *shortopts,
            const std::vector<option> &longopts, bool in_order = false);

    // The next option (its short letter or long value), kDone, or kStop.
    int next();
    // Hands every option to `take`, which returns false after fail().
    // False when the run ends here: help shown or a usage error, whose
    // exit status is result().
    template <class Take> bool read(Take take)
    {
        for (int c = next(); c != kDone; c = next())
            if (c == kStop || !take(c))
                return false;
        return true;
    }
    const char *value() const { return optarg; }
    int result() const { return result_; }

    // The arguments after the options.
    int operand_count() const { return argc_ - optind; }
    char **operands() const { return argv_ + optind; }
    // True when the options ended at a "--".
    bool ended_by_dashes() const
    {
        return optind > 1 && optind <= argc_ && std::string(argv_[optind - 1]) == "--";
    }

    // False after a usage error unless `min` to `max` operands follow
    // (max -1: no limit); `missing` says what a missing one is.
    bool want_operands(int min, int max, const char *missing);

    // Reports a usage error; returns kStop so that `return opts.fail(..)`
    // ends an option loop.
    int fail(const std::string &message);

private:
    const Command &cmd_;
    int argc_;
    char **argv_;
    std::string shortopts_;
    std::vector<option> longopts_;
    int result_ = 0;
};

// True, after the usage error, when `arg`, met among the operands before
// any "--", is an option: options go before the operands.  A first "--"
// (which getopt took) ends the options, and then nothing is refused.
bool misplaced_option(Options &opts, const char *arg);

// "kravncat: MSG" and "Try 'kravncat NAME --help'."; returns 2.
int usage_error(const Command &cmd, const std::string &message);
// The same for the tool as a whole ("Try 'kravncat --help'.").
int usage_error(const std::string &message);

// Prints the subcommand's help on standard output.
void print_help(const Command &cmd);

// A whole decimal number from min to max, nothing before or after it.
bool parse_whole(const char *text, long min, long max, long *out);
bool parse_int(const char *text, int min, int max, int *out);

// A decimal number of seconds as every option that takes SECONDS reads it:
// digits with an optional fraction, nothing else (no sign, exponent, hex
// or blanks, which strtod would take), at most 1e9.  `*out` is written
// only on success.
bool parse_seconds(const char *text, double *out);

} // namespace cli

} // namespace kravncat
