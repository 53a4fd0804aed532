// What the tool says of itself (its --help) against what the manual page,
// the bash completion and the README say of it: the same subcommands, the
// same options of each, the same exit statuses.  A subcommand or option
// added to the command table and forgotten elsewhere fails here.
#include "privilege.h"
#include "sandbox.h"
#include "tool_process.h"
#include "tool_wrappers.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef KRAVNCAT_SANDBOX
#error "KRAVNCAT_SANDBOX must name the sandbox build of kravncat"
#endif
#ifndef KRAVNCAT_SOURCE_DIR
#error "KRAVNCAT_SOURCE_DIR must name the project's source tree"
#endif

namespace
{

using Words = std::set<std::string>;
// An exit status and its meaning, markup and line breaks taken out.
using Rows = std::vector<std::pair<std::string, std::string>>;

const std::string kSource = KRAVNCAT_SOURCE_DIR;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string help_of(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {KRAVNCAT_SANDBOX};
    argv.insert(argv.end(), args.begin(), args.end());
    kt::ToolResult r = kt::run_tool(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// The names in the "Commands:" part of `kravncat --help`.
std::vector<std::string> tool_commands()
{
    static const std::regex command("^  ([a-z][a-z-]*)( .*)?$");
    std::vector<std::string> names;
    bool in_commands = false;
    for (const std::string &line : lines_of(help_of({"--help"}))) {
        if (line == "Commands:" || line.empty())
            in_commands = line == "Commands:";
        std::smatch m;
        if (in_commands && std::regex_match(line, m, command))
            names.push_back(m[1]);
    }
    return names;
}

// The options `kravncat COMMAND --help` lists, short and long.
Words tool_options(const std::string &command)
{
    static const std::regex option("^ {2,6}(-[A-Za-z0-9])?(, )?(--[a-z][a-z-]*)?");
    Words words;
    for (const std::string &line : lines_of(help_of({command, "--help"}))) {
        std::smatch m;
        if (!std::regex_search(line, m, option))
            continue;
        for (int i : {1, 3})
            if (m[i].matched)
                words.insert(m[i]);
    }
    return words;
}

// What the completion script offers for the command line `words`; with
// `path_dir`, that directory comes first in PATH (where "kravncat" is the
// tool under test).
Words completion(const std::vector<std::string> &words, const std::string &path_dir = "")
{
    std::string line = "kravncat";
    for (const std::string &w : words)
        line += " '" + w + "'";
    std::string script = (path_dir.empty() ? "" : "PATH='" + path_dir + "':$PATH\n") + "source '" +
                         kSource +
                         "/tools/kravncat.bash-completion' || exit 9\n"
                         "COMP_WORDS=(" +
                         line + ")\nCOMP_CWORD=" + std::to_string(words.size()) +
                         "\nCOMPREPLY=()\n_kravncat_module\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    kt::ToolResult r = kt::run_tool({"/bin/bash", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Words offered;
    for (const std::string &w : lines_of(r.out))
        if (!w.empty())
            offered.insert(w);
    return offered;
}

// The manual page's source, split into its sections; each section's text
// split again into entries (a line at the margin and the indented lines
// after it).
class ManPage
{
public:
    ManPage()
    {
        std::string section;
        for (const std::string &line : lines_of(file_text(kSource + "/tools/kravncat.1.scd"))) {
            if (line.rfind("# ", 0) == 0) {
                section = line.substr(2);
            } else if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
                entries_[section].push_back({line, ""});
            } else if (!line.empty() && !entries_[section].empty()) {
                entries_[section].back().second += " " + line;
            }
        }
    }

    // The entry of `command` in COMMANDS and the whole OPTIONS section.
    std::string text_for(const std::string &command) const
    {
        std::string text;
        for (const auto &[head, body] : section("COMMANDS"))
            if (head.rfind("*" + command + "*", 0) == 0)
                text += head + body;
        for (const auto &[head, body] : section("OPTIONS"))
            text += " " + head + body;
        return text;
    }

    const Rows &section(const std::string &name) const
    {
        static const Rows none;
        auto found = entries_.find(name);
        return found != entries_.end() ? found->second : none;
    }

private:
    std::map<std::string, Rows> entries_;
};

// Without markup (scdoc's * and _, Markdown's ` and \|), blanks collapsed,
// no final period.
std::string plain(std::string text)
{
    text = std::regex_replace(text, std::regex("\\\\\\|"), "|");
    text = std::regex_replace(text, std::regex("\\\\_"), "\x01");
    text = std::regex_replace(text, std::regex("[*_`]"), "");
    text = std::regex_replace(text, std::regex("\x01"), "_");
    text = std::regex_replace(text, std::regex("\\s+"), " ");
    text = std::regex_replace(text, std::regex("^ | $"), "");
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

Rows help_exit_table()
{
    Rows rows;
    bool in_table = false;
    for (const std::string &line : lines_of(help_of({"--help"}))) {
        if (line == "Exit status:") {
            in_table = true;
        } else if (in_table && line.rfind("   ", 0) == 0 && !rows.empty()) {
            rows.back().second += " " + line;
        } else if (in_table) {
            std::size_t gap = line.find("  ", 2);
            rows.push_back({line.substr(0, gap), line.substr(gap)});
        }
    }
    for (auto &[status, meaning] : rows)
        status = plain(status), meaning = plain(meaning);
    return rows;
}

Rows man_exit_table(const ManPage &man)
{
    Rows rows;
    for (const auto &[status, meaning] : man.section("EXIT STATUS"))
        if (!meaning.empty())
            rows.push_back({plain(status), plain(meaning)});
    return rows;
}

Rows readme_exit_table()
{
    static const std::regex row("^\\| ([^|]+) \\| (.+) \\|$");
    Rows rows;
    bool in_table = false;
    for (const std::string &line : lines_of(file_text(kSource + "/README.md"))) {
        std::smatch m;
        if (!in_table)
            in_table = line == "| status | meaning |";
        else if (line.rfind("|---", 0) == 0)
            continue;
        else if (std::regex_match(line, m, row))
            rows.push_back({plain(m[1]), plain(m[2])});
        else
            break;
    }
    return rows;
}

TEST(KravncatDocs, CompletionOffersEveryCommandAndItsOptions)
{
    std::vector<std::string> commands = tool_commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(completion({""}), Words(commands.begin(), commands.end()));
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        Words offered = completion({command, "-"});
        offered.erase("--"); // the end of the options before a command line
        EXPECT_EQ(offered, tool_options(command));
    }
}

TEST(KravncatDocs, ManualPageDocumentsEveryCommandAndOption)
{
    ManPage man;
    for (const std::string &command : tool_commands()) {
        SCOPED_TRACE(command);
        std::string text = man.text_for(command);
        EXPECT_EQ(text.rfind("*" + command + "*", 0), 0u) << "no entry in COMMANDS";
        for (const std::string &option : tool_options(command))
            EXPECT_NE(text.find("*" + option + "*"), std::string::npos) << option;
    }
}

// Every field name in `doc` and the objects within it, NAME_base64 as
// NAME (the manual page tells of the suffix once for all names).
void field_names(const nlohmann::json &doc, Words &names)
{
    if (doc.is_array())
        for (const nlohmann::json &e : doc)
            field_names(e, names);
    if (!doc.is_object())
        return;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        std::string key = it.key();
        std::size_t suffix = key.rfind("_base64");
        names.insert(suffix != std::string::npos && suffix + 7 == key.size() ? key.substr(0, suffix)
                                                                             : key);
        field_names(it.value(), names);
    }
}

// Runs every subcommand that writes JSON, on a catalog with a header whose
// catstore entry is missing and while one lock file is held, awaited in the
// kernel and polled for, and hands each document to `take` with the
// subcommand's name; locks also as one refresh of --watch.
template <class Take> void each_json_document(Take take)
{
    kt::Sandbox sb;
    const std::string dir = "quillmere/db/images/c1/1234000000/";
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write(dir + "pol_1234567890_FULL.f");
    sb.write(dir + "catstore/pol_1234567890_FULL.f-list", "/catstore/entry\n");
    sb.write(dir + "catstore/entry", "data");
    sb.write(dir + "pol_1234567891_FULL.f");
    sb.write(dir + "catstore/pol_1234567891_FULL.f-list", "/catstore/lost\n");
    // A link in the selection, which backup stores as a link.
    sb.symlink("IDIRSTRUCT", "quillmere/db/alias");
    kt::ToolProcess holder(
        {KRAVNCAT_SANDBOX, "lock", "-s", "held.lck", "--", "sh", "-c", "echo held; read x"});
    ASSERT_EQ(holder.read_line(), "held");
    kt::ToolProcess waiter({KRAVNCAT_SANDBOX, "lock", "-x", "held.lck", "--", "true"});
    // A process with the lock file open and no lock on it, in a pause: a
    // poller as the locks listing sees one.
    kt::ToolProcess poller({"/bin/sh", "-c", "exec 3<held.lck; echo open; exec sleep 3600"});
    ASSERT_EQ(poller.read_line(), "open");
    // Both waiters are seen by the tool itself, so that every waiter's
    // field is among those written.
    auto waits = [] {
        kt::ToolResult r = kt::run_tool({KRAVNCAT_SANDBOX, "locks", "--json"});
        nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        if (!doc.is_object())
            return false;
        for (const nlohmann::json &l : doc["locks"]) {
            std::set<std::string> modes;
            for (const nlohmann::json &w : l["waiters"])
                modes.insert(w["mode"].is_string() ? w["mode"].get<std::string>() : "");
            if (l["what"] == "lock file" && modes.count("WRITE") == 1 &&
                modes.count("polling") == 1)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(kt::eventually(waits));

    const std::vector<std::vector<std::string>> runs = {
        {"start-backup", "--json"},
        {"image-list", "--json", "c1", "pol_1234567890_FULL.f"},
        {"check-large", "--json", "c1", "pol_1234567890_FULL.f"},
        {"classify", "--json", "pol_1234567890_FULL.f", "x"},
        {"verify", "--json"},
        {"locks", "--json"},
        {"backup", "--json", "-o", "a.tar.zst"},
        {"verify-archive", "--json", "a.tar.zst"},
        {"verify-archive", "--json", "held.lck"},
        {"restore", "--json", "a.tar.zst", "restored"},
    };
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv = {KRAVNCAT_SANDBOX};
        argv.insert(argv.end(), args.begin(), args.end());
        kt::ToolResult r = kt::run_tool(argv);
        take(args[0], nlohmann::json::parse(r.out));
    }
    {
        // The archive's manifest is in the same vocabulary, one document a
        // line.
        SCOPED_TRACE("backup's manifest");
        kt::ToolResult m = kt::run_tool(
            {"/bin/sh", "-c", "zstd -dc a.tar.zst | tar -xOf - kravncat-manifest.jsonl"});
        ASSERT_EQ(m.exit_code, 0) << m.err;
        for (const std::string &line : lines_of(m.out))
            take("backup", nlohmann::json::parse(line));
    }
    {
        SCOPED_TRACE("locks --watch");
        kt::ToolProcess watch({KRAVNCAT_SANDBOX, "locks", "--watch=1", "--json"});
        take("locks", nlohmann::json::parse(watch.read_line()));
    }
    holder.write("go\n");
    EXPECT_EQ(holder.wait().exit_code, 0);
    EXPECT_EQ(waiter.wait().exit_code, 0);
}

TEST(KravncatDocs, ManualPageNamesEveryJsonField)
{
    KT_NEEDS_PROGRAM("zstd"); // the archive is read back without the tool
    ManPage man;
    each_json_document([&](const std::string &command, const nlohmann::json &doc) {
        Words names;
        field_names(doc, names);
        std::string text;
        for (const auto &[head, body] : man.section("JSON OUTPUT"))
            if (head == "*" + command + "*")
                text = body;
        ASSERT_FALSE(text.empty()) << "no entry in JSON OUTPUT";
        for (const std::string &name : names)
            EXPECT_NE(text.find("*" + std::regex_replace(name, std::regex("_"), "\\_") + "*"),
                      std::string::npos)
                << name;
    });
}

// The JSON types (string, number, boolean, array, object, null) each field
// holds in `doc` and the objects within it; NAME_base64 counts as NAME
// holding a string.
void field_types(const nlohmann::json &doc, std::map<std::string, Words> &types)
{
    if (doc.is_array())
        for (const nlohmann::json &e : doc)
            field_types(e, types);
    if (!doc.is_object())
        return;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        std::string key = it.key();
        std::size_t suffix = key.rfind("_base64");
        if (suffix != std::string::npos && suffix + 7 == key.size())
            key = key.substr(0, suffix);
        types[key].insert(it.value().is_number() ? "number" : it.value().type_name());
        field_types(it.value(), types);
    }
}

// The manual's vocabulary: each field with the types its entry starts with
// ("number or null: ...").
std::map<std::string, Words> vocabulary(const ManPage &man)
{
    std::map<std::string, Words> vocab;
    for (const auto &[head, body] : man.section("JSON VOCABULARY")) {
        std::string text = plain(body);
        std::size_t colon = text.find(':');
        if (colon == std::string::npos)
            continue;
        Words types;
        std::string list = text.substr(0, colon);
        for (std::size_t start = 0; start <= list.size();) {
            std::size_t end = list.find(" or ", start);
            types.insert(list.substr(start, end - start));
            start = end == std::string::npos ? list.size() + 1 : end + 4;
        }
        vocab[plain(head)] = types;
    }
    return vocab;
}

// One vocabulary for every document: each field a document writes is in
// the manual's vocabulary section with the type it holds, and yes-or-no
// fields, and only they, are named is_*.
TEST(KravncatDocs, JsonFieldsFollowTheManualsVocabulary)
{
    KT_NEEDS_PROGRAM("zstd"); // the archive is read back without the tool
    std::map<std::string, Words> vocab = vocabulary(ManPage());
    ASSERT_GE(vocab.size(), 20u);
    for (const auto &[name, types] : vocab) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name.rfind("is_", 0) == 0, types.count("boolean") == 1);
        for (const std::string &t : types)
            EXPECT_TRUE(Words({"string", "number", "boolean", "array", "object", "null"}).count(t))
                << t;
    }
    std::set<std::string> seen;
    each_json_document([&](const std::string &, const nlohmann::json &doc) {
        std::map<std::string, Words> types;
        field_types(doc, types);
        for (const auto &[name, held] : types) {
            SCOPED_TRACE(name);
            seen.insert(name);
            auto entry = vocab.find(name);
            ASSERT_NE(entry, vocab.end()) << "not in JSON VOCABULARY";
            for (const std::string &t : held)
                EXPECT_EQ(entry->second.count(t), 1u) << t;
        }
    });
    // A vocabulary entry no document writes is a field that was renamed.
    for (const auto &[name, types] : vocab)
        EXPECT_TRUE(seen.count(name) == 1 || name == "errno") << name << " is written nowhere";
}

TEST(KravncatDocs, ExitTableIsTheSameInHelpManualPageAndReadme)
{
    Rows help = help_exit_table();
    ASSERT_GE(help.size(), 8u);
    EXPECT_EQ(man_exit_table(ManPage()), help);
    EXPECT_EQ(readme_exit_table(), help);
}

} // namespace

namespace
{

// The synopsis of `command` as its --help, the manual page's COMMANDS entry
// and the README's table of commands give it, markup taken out.
std::string help_synopsis(const std::string &command)
{
    std::vector<std::string> lines = lines_of(help_of({command, "--help"}));
    return lines.empty() ? "" : plain(lines[0].substr(std::string("Usage: kravncat ").size()));
}

std::string man_synopsis(const ManPage &man, const std::string &command)
{
    for (const auto &[head, body] : man.section("COMMANDS"))
        if (head.rfind("*" + command + "*", 0) == 0)
            return plain(head);
    return "";
}

std::string readme_synopsis(const std::string &command)
{
    static const std::regex row("^\\| `([^`]+)` \\|.*$");
    for (const std::string &line : lines_of(file_text(kSource + "/README.md"))) {
        std::smatch m;
        if (std::regex_match(line, m, row) && m[1].str().rfind(command + " ", 0) == 0)
            return plain(m[1]);
    }
    return "";
}

TEST(KravncatDocs, EachCommandHasOneSynopsis)
{
    ManPage man;
    for (const char *command : {"lock", "image-lock"}) {
        SCOPED_TRACE(command);
        std::string help = help_synopsis(command);
        EXPECT_EQ(man_synopsis(man, command), help);
        EXPECT_EQ(readme_synopsis(command), help);
    }
}

} // namespace

namespace
{

// help completes a command; the catalog commands complete client names,
// then that client's image names (in either structure), from the catalog
// of the kravncat being completed.
TEST(KravncatDocs, CompletionOffersCommandsClientsAndImages)
{
    EXPECT_EQ(completion({"help", "image-l"}), Words({"image-list", "image-lock"}));
    EXPECT_EQ(completion({"help", "verify", ""}), Words());
    if (kt::emulated())
        GTEST_SKIP() << "qemu-user: the completion starts kravncat without the emulator";
    kt::Sandbox sb;
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write("quillmere/db/images/c1/1234000000/pol_1234567890_FULL.f", "header\n");
    sb.write("quillmere/db/images/c1/1234000000/.lck");
    sb.write("quillmere/db/images/c1/1234000000/catstore/pol_1234567890_FULL.f-list", "\n");
    sb.write("quillmere/db/images/c1/pol_1234567891_INCR", "image\n");
    sb.write("quillmere/db/images/c2/1234000000/x_1234567892_FULL.f", "header\n");
    sb.mkdir("bin");
    ASSERT_EQ(symlink(KRAVNCAT_SANDBOX, sb.path("bin/kravncat").c_str()), 0);
    std::string bin = sb.path("bin");
    EXPECT_EQ(completion({"image-list", ""}, bin), Words({"c1", "c2"}));
    EXPECT_EQ(completion({"verify", "c"}, bin), Words({"c1", "c2"}));
    EXPECT_EQ(completion({"image-list", "-w", "1", "c1", ""}, bin),
              Words({"pol_1234567890_FULL.f", "pol_1234567891_INCR"}));
    EXPECT_EQ(completion({"locks", "c2", ""}, bin), Words({"x_1234567892_FULL.f"}));
    EXPECT_EQ(completion({"check-large", "c1", "pol_1234567890_FULL.f", ""}, bin), Words());
}

} // namespace
