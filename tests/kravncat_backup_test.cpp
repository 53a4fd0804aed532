// kravncat backup, verify-archive and restore as processes on sandbox
// catalogs: consistent copies under live writers (and the torn copies a
// lockless tar makes of the same catalog), kills and full disks that leave
// no archive, damaged and hostile archives, and GNU tar reading ours.
#include "lock_holder.h"
#include "privilege.h"
#include "sandbox.h"
#include "spawn.h"
#include "terminal.h"
#include "tool_process.h"
#include "tool_wrappers.h"
#include "waits.h"

#include "zovodeviv.h"

#include <archive.h>
#include <archive_entry.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const std::string kTool = KRAVNCAT_SANDBOX;

std::vector<std::string> tool(std::vector<std::string> args)
{
    args.insert(args.begin(), kTool);
    return args;
}

kt::ToolResult run(const std::vector<std::string> &args, const std::string &out = "")
{
    return kt::run_tool(tool(args), out);
}

kt::ToolResult sh(const std::string &line)
{
    return kt::run_tool({"/bin/sh", "-c", line});
}

// The sandbox's images as the archive names them: the library's root
// without its leading "/".
std::string member(const std::string &rel)
{
    return kt::Sandbox::lib(rel).substr(1);
}

std::string images_rel(const std::string &client, const std::string &stamp)
{
    return "quillmere/db/images/" + client + "/" + stamp;
}

// Text of `lines` lines "gen N".
std::string generation_text(int gen, int lines)
{
    std::string one = "gen " + std::to_string(gen) + "\n";
    std::string text;
    for (int i = 0; i < lines; i++)
        text += one;
    return text;
}

// An image header of client c1 in structure 2 with `entries` catstore
// entries; every file carries generation `gen`.  The list's lines carry it
// in their directory part, which the library drops.
struct Image {
    std::string name;
    int entries = 3;

    std::string dir() const { return images_rel("c1", "1234000000"); }
    std::string header() const { return dir() + "/" + name; }
    std::string list() const { return dir() + "/catstore/" + name + "-list"; }
    std::string entry(int i) const
    {
        return dir() + "/catstore/" + name + "_e" + std::to_string(i);
    }

    std::string list_text(int gen) const
    {
        std::string text;
        for (int i = 0; i < entries; i++)
            text += "/gen" + std::to_string(gen) + "/" + name + "_e" + std::to_string(i) + "\n";
        return text;
    }
};

std::vector<Image> make_images(const kt::Sandbox &sb, int count, int lines)
{
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    std::vector<Image> images;
    for (int i = 0; i < count; i++) {
        Image img{"pol_" + std::to_string(1234000100 + i) + "_FULL.f"};
        sb.write(img.header(), generation_text(0, lines));
        sb.write(img.list(), img.list_text(0));
        for (int e = 0; e < img.entries; e++)
            sb.write(img.entry(e), generation_text(0, lines));
        images.push_back(img);
    }
    return images;
}

void write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // Written in small pieces, as a writer at work leaves a file half new.
    for (std::size_t at = 0; at < text.size(); at += 4096)
        if (write(fd, text.data() + at, std::min<std::size_t>(4096, text.size() - at)) < 0)
            break;
    close(fd);
}

// A catalog writer in a process of its own: rewrites its images one after
// another, each under the image's write lock as the catalog's writers take
// it, the header, the list and every entry with the next generation, until
// the file `stop` exists.  Says "ready" after its first rewrite.
int writer_main(kt::Spawn::Link &link, std::vector<Image> images, int lines, std::string stop)
{
    // The library's lines about the waits are no news here.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    int gen = 0;
    for (bool said = false;; said = true) {
        for (const Image &img : images) {
            gen++;
            int status = 0;
            FILE *f = db_OpenImgWithLockByPath(kt::Sandbox::lib(img.header()).c_str(),
                                               CATIMG_LOCK_WRITE, 0, &status);
            if (f == nullptr)
                return 10;
            std::string head = generation_text(gen, lines);
            if (ftruncate(fileno(f), 0) != 0 ||
                pwrite(fileno(f), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
                return 11;
            write_file(img.list(), img.list_text(gen));
            for (int e = 0; e < img.entries; e++)
                write_file(img.entry(e), generation_text(gen, lines));
            db_CloseImgUnlock(f);
            sched_yield();
        }
        if (!said)
            link.send("ready");
        if (access(stop.c_str(), F_OK) == 0)
            return 0;
    }
}

// The generation of a file's text, -1 when its lines disagree (a torn
// file) or it holds none.
int generation_of(const std::string &text, const std::string &prefix)
{
    std::istringstream in(text);
    std::string line;
    int gen = -2;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0)
            return -1;
        int g = std::atoi(line.c_str() + prefix.size());
        if (gen != -2 && g != gen)
            return -1;
        gen = g;
    }
    return gen < 0 ? -1 : gen;
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The images of an extracted tree whose files do not carry one generation.
std::vector<std::string> torn_images(const std::string &root, const std::vector<Image> &images)
{
    std::vector<std::string> torn;
    for (const Image &img : images) {
        auto at = [&](const std::string &rel) { return read_all(root + "/" + rel); };
        std::set<int> gens = {generation_of(at(img.header()), "gen "),
                              generation_of(at(img.list()), "/gen")};
        for (int e = 0; e < img.entries; e++)
            gens.insert(generation_of(at(img.entry(e)), "gen "));
        if (gens.size() != 1 || *gens.begin() < 0)
            torn.push_back(img.name);
    }
    return torn;
}

// Writers at work on a catalog of `count` images, `per_writer` each.
class Writers
{
public:
    Writers(const kt::Sandbox &sb, const std::vector<Image> &images, int per_writer, int lines)
        : stop_(sb.path("stop-writers"))
    {
        for (std::size_t i = 0; i < images.size(); i += per_writer) {
            std::vector<Image> mine(images.begin() + i,
                                    images.begin() + std::min(images.size(), i + per_writer));
            writers_.push_back(std::make_unique<kt::Spawn>(
                [=](kt::Spawn::Link &l) { return writer_main(l, mine, lines, stop_); }));
        }
        for (auto &w : writers_)
            EXPECT_EQ(w->receive(), "ready");
    }
    ~Writers() { stop(); }

    void stop()
    {
        write_file(stop_, "");
        for (auto &w : writers_) {
            EXPECT_EQ(w->wait().exit_code, 0);
        }
        writers_.clear();
    }

private:
    std::string stop_;
    std::vector<std::unique_ptr<kt::Spawn>> writers_;
};

// Files below `root` by their path relative to it, with what a restore
// must keep: type, permission bits, size, mtime, content or link target.
std::map<std::string, std::string> tree_of(const std::string &root, const std::string &rel = "")
{
    std::map<std::string, std::string> out;
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (const dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || n == ".lck")
            continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        std::string p = root + "/" + r;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        std::ostringstream desc;
        desc << std::oct << st.st_mode << std::dec << " " << st.st_size;
        if (!S_ISDIR(st.st_mode))
            desc << " " << st.st_mtime << " links " << st.st_nlink;
        if (S_ISREG(st.st_mode))
            desc << " " << read_all(p);
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t len = readlink(p.c_str(), buf, sizeof buf);
            desc << " -> " << std::string(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
        }
        out[r] = desc.str();
        if (S_ISDIR(st.st_mode))
            out.merge(tree_of(root, r));
    }
    closedir(d);
    return out;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (const dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// The manifest's lines of an archive, through GNU tar.
std::vector<nlohmann::json> manifest_of(const std::string &archive)
{
    kt::ToolResult r = sh("zstd -dcf " + archive + " | tar -xOf - kravncat-manifest.jsonl");
    std::vector<nlohmann::json> lines;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// A small catalog with every kind of file a restore must bring back.
void small_catalog(const kt::Sandbox &sb)
{
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    sb.write("quillmere/db/config", "config\n");
    sb.write("volmgr/vm.conf", "vm\n");
    std::string d = images_rel("c1", "1234000000");
    sb.write(d + "/pol_1234567890_FULL.f", "header\n");
    sb.write(d + "/catstore/pol_1234567890_FULL.f-list", "/x/files\n/x/shared\n");
    sb.write(d + "/catstore/files.Z", "files\n");
    sb.write(d + "/catstore/shared.Z", "shared\n");
    sb.write(d + "/pol_1234567891_INCR.f", "header 2\n");
    sb.write(d + "/catstore/pol_1234567891_INCR.f-list", "/x/shared\n");
    sb.write(d + "/STREAMS", "streams\n");
    sb.write(d + "/catstore/orphan", "orphan\n");
    sb.chmod(d + "/catstore/orphan", 0640);
    // One file of two names: stored once, the second name a link to it.
    EXPECT_EQ(link(sb.path(d + "/catstore/orphan").c_str(), sb.path(d + "/orphan-too").c_str()), 0);
    sb.symlink("pol_1234567890_FULL.f", d + "/latest");
    sb.write(images_rel("c1", "notes"), "not a timestamp directory\n");
    sb.write(images_rel("c2", "1234000000") + "/web_1234500000_FULL", "plain image\n");
    sb.write("quillmere/db/images/README", "top\n");
}

// A backup of the small catalog, its members and its verify-archive.
TEST(Backup, ArchivesEveryImageOnceAndRestoresTheSameTree)
{
    KT_NEEDS_PROGRAM("zstd"); // the archive is read back without the tool
    kt::Sandbox sb;
    small_catalog(sb);
    kt::ToolResult b = run({"backup", "-o", "a.tar.zst", "--json"});
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
    nlohmann::json sum = nlohmann::json::parse(b.out);
    EXPECT_EQ(sum["images"], 3);
    EXPECT_EQ(sum["busy"], 0);
    EXPECT_EQ(sum["damaged"], 0);

    kt::ToolResult list = sh("zstd -dc a.tar.zst | tar -tf -");
    ASSERT_EQ(list.exit_code, 0) << list.err;
    std::string shared = member(images_rel("c1", "1234000000") + "/catstore/shared.Z");
    EXPECT_EQ(list.out.find(shared), list.out.rfind(shared)) << "a shared entry stored twice";
    EXPECT_EQ(list.out.find("/.lck"), std::string::npos) << list.out;
    for (const char *rel : {"/STREAMS", "/catstore/orphan", "/latest"})
        EXPECT_NE(list.out.find(member(images_rel("c1", "1234000000") + rel)), std::string::npos)
            << rel;

    std::vector<nlohmann::json> manifest = manifest_of("a.tar.zst");
    ASSERT_GE(manifest.size(), 2u);
    EXPECT_EQ(manifest.front()["kind"], "archive");
    EXPECT_EQ(manifest.back()["kind"], "end");
    int images = 0;
    for (const nlohmann::json &l : manifest)
        if (l["kind"] == "image" && l["image"] == "pol_1234567891_INCR.f") {
            images++;
            EXPECT_EQ(l["image_members"].size(), 3u) << l.dump();
        }
    EXPECT_EQ(images, 1);

    kt::ToolResult v = run({"verify-archive", "a.tar.zst"});
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("images 3, "), std::string::npos) << v.out;

    kt::ToolResult r = run({"restore", "a.tar.zst", "restored"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string images_dir = "quillmere/db/images";
    EXPECT_EQ(tree_of(sb.path("restored/" + member(images_dir))), tree_of(sb.path(images_dir)));
    EXPECT_EQ(read_all(sb.path("restored/" + member("volmgr/vm.conf"))), "vm\n");
    EXPECT_EQ(names_in(sb.path("restored")), std::vector<std::string>{"proc"})
        << "the hidden directory is gone";

    // GNU tar extracts the same tree.
    sb.mkdir("by-tar");
    kt::ToolResult x = sh("zstd -dc a.tar.zst | tar -xf - -C by-tar");
    ASSERT_EQ(x.exit_code, 0) << x.err;
    EXPECT_EQ(tree_of(sb.path("by-tar/" + member(images_dir))), tree_of(sb.path(images_dir)));
}

// Each compression is one GNU tar reads, and verify-archive checks.
TEST(Backup, EveryCompressionIsOneTarReads)
{
    KT_NEEDS_PROGRAM("zstd"); // the archive is read back without the tool
    kt::Sandbox sb;
    small_catalog(sb);
    struct Case {
        const char *compress;
        const char *tar_flags;
    } cases[] = {{"zstd", "--zstd -tf"}, {"gzip", "-tzf"}, {"none", "-tf"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.compress);
        std::string out = std::string("a.") + c.compress;
        std::vector<std::string> args = {"backup", "-o", out, "--compress", c.compress};
        if (std::string(c.compress) != "none")
            args.insert(args.end(), {"--level", "1"});
        kt::ToolResult b = run(args);
        ASSERT_EQ(b.exit_code, 0) << b.err;
        kt::ToolResult t = sh(std::string("tar ") + c.tar_flags + " " + out);
        EXPECT_EQ(t.exit_code, 0) << t.err;
        EXPECT_NE(t.out.find("kravncat-manifest.jsonl"), std::string::npos);
        EXPECT_EQ(run({"verify-archive", out}).exit_code, 0);
    }
    kt::ToolResult bad = run({"backup", "-o", "x", "--compress", "gzip", "--level", "12"});
    EXPECT_EQ(bad.exit_code, 2) << bad.err;
    EXPECT_FALSE(sb.lexists("x"));
}

// Writers rewrite images under their write lock the whole time: every
// image in every archive carries one generation, while tar's copies of
// the same catalog, made with no lock, show torn ones.
TEST(Backup, ImagesAreConsistentUnderLiveWriters)
{
    kt::Sandbox sb;
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 0\n");
    const int lines = 3000;
    std::vector<Image> images = make_images(sb, 12, lines);
    Writers writers(sb, images, 3, lines);

    for (int runs = 0; runs < 3; runs++) {
        SCOPED_TRACE("run " + std::to_string(runs));
        std::string out = "live" + std::to_string(runs) + ".tar";
        kt::ToolResult b = run({"backup", "-o", out, "--compress", "none"});
        ASSERT_EQ(b.exit_code, 0) << b.err;
        std::string dir = "x" + std::to_string(runs);
        sb.mkdir(dir);
        ASSERT_EQ(sh("tar -xf " + out + " -C " + dir).exit_code, 0);
        EXPECT_EQ(torn_images(sb.path(dir + "/" + member("")), images), std::vector<std::string>{});
    }

    bool tar_tore = false;
    for (int tries = 0; tries < 200 && !tar_tore; tries++) {
        std::string dir = "t" + std::to_string(tries);
        sb.mkdir(dir);
        sh("tar -cf - quillmere/db/images 2>/dev/null | tar -xf - -C " + dir);
        tar_tore = !torn_images(sb.path(dir), images).empty();
        kt::remove_tree(sb.path(dir));
    }
    EXPECT_TRUE(tar_tore) << "a lockless copy never caught a writer at work: the test sees nothing";
    writers.stop();
}

// A writer holds one image for a moment: the backup waits for it under the
// lock policy and archives it; under -n it is left out, named, exit 1.
TEST(Backup, BusyImageIsWaitedForOrLeftOutAndNamed)
{
    KT_NEEDS_PROGRAM("zstd"); // the archive is read back without the tool
    kt::Sandbox sb;
    sb.write_config("IMAGE_LOCK_TRY_COUNT = 0\n");
    small_catalog(sb);
    std::string held = sb.path(images_rel("c1", "1234000000") + "/pol_1234567890_FULL.f");
    kt::LockHolder writer;
    ASSERT_EQ(writer.lock(held, 0, 'W'), 0);

    kt::ToolResult n = run({"backup", "-n", "-o", "n.tar.zst", "--json"});
    EXPECT_EQ(n.exit_code, 1) << n.err;
    EXPECT_NE(n.err.find("c1 pol_1234567890_FULL.f: image is busy: left out"), std::string::npos)
        << n.err;
    nlohmann::json sum = nlohmann::json::parse(n.out);
    EXPECT_EQ(sum["busy"], 1);
    ASSERT_EQ(sum["images_left_out"].size(), 1u);
    EXPECT_EQ(sum["images_left_out"][0]["reason"], "busy");
    kt::ToolResult list = sh("zstd -dc n.tar.zst | tar -tf -");
    EXPECT_EQ(list.out.find("pol_1234567890_FULL.f\n"), std::string::npos) << list.out;
    // Its entries may be half rewritten: they stay out with it.
    EXPECT_EQ(list.out.find("catstore/files.Z"), std::string::npos) << list.out;
    EXPECT_EQ(run({"verify-archive", "n.tar.zst"}).exit_code, 0);

    kt::ToolProcess waiting(tool({"backup", "-o", "w.tar.zst"}));
    ASSERT_TRUE(kt::eventually([&] { return kt::waits_for_a_lock(waiting.pid()); }));
    EXPECT_EQ(writer.unlock(held, 0), 0);
    kt::ToolResult w = waiting.wait();
    EXPECT_EQ(w.exit_code, 0) << w.err;
    kt::ToolResult all = sh("zstd -dc w.tar.zst | tar -tf -");
    EXPECT_NE(all.out.find("pol_1234567890_FULL.f\n"), std::string::npos) << all.out;
}

// An image whose list fails is named and left out, exit 5; the rest is
// archived.
TEST(Backup, DamagedImageIsNamedAndTheRestArchived)
{
    KT_NEEDS_PROGRAM("zstd"); // the archive is read back without the tool
    kt::Sandbox sb;
    small_catalog(sb);
    std::string d = images_rel("c1", "1234000000");
    sb.write(d + "/pol_1234567892_FULL.f", "header 3\n");
    sb.write(d + "/catstore/pol_1234567892_FULL.f-list", "/x/gone\n");
    kt::ToolResult b = run({"backup", "-o", "d.tar.zst"});
    EXPECT_EQ(b.exit_code, 5) << b.err;
    EXPECT_NE(b.err.find("c1 pol_1234567892_FULL.f: missing catstore entry"), std::string::npos)
        << b.err;
    bool named = false;
    for (const nlohmann::json &l : manifest_of("d.tar.zst"))
        named = named || (l["kind"] == "left_out" && l["reason"] == "damaged" &&
                          l["image"] == "pol_1234567892_FULL.f" && l["status"] == 12);
    EXPECT_TRUE(named);
    EXPECT_EQ(run({"verify-archive", "d.tar.zst"}).exit_code, 0);
}

// A catalog big enough to take a while: `count` images of 64 KiB files
// that compress little.
void big_catalog(const kt::Sandbox &sb, int count)
{
    sb.write("quillmere/db/IDIRSTRUCT", "2\n");
    std::mt19937 rng(7);
    std::string noise(64 * 1024, '\0');
    for (int i = 0; i < count; i++) {
        for (char &c : noise)
            c = static_cast<char>(rng());
        std::string d = images_rel("c1", "1234000000");
        std::string name = "pol_" + std::to_string(1234000100 + i) + "_FULL.f";
        sb.write(d + "/" + name, noise);
        sb.write(d + "/catstore/" + name + "-list", "/x/" + name + "_e\n");
        sb.write(d + "/catstore/" + name + "_e", noise);
    }
}

// Killed at any point, the backup leaves nothing at the output's name, or
// a whole archive; and no temporary file beside it.
TEST(Backup, SigkillLeavesNoArchiveOrAWholeOne)
{
    kt::Sandbox sb;
    big_catalog(sb, 150);
    sb.mkdir("out");
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"backup", "-o", "out/full.tar", "--compress", "none"}).exit_code, 0);
    auto whole = std::chrono::steady_clock::now() - start;
    std::mt19937 rng(42);
    int whole_ones = 0;
    for (int i = 0; i < 12; i++) {
        kt::remove_tree(sb.path("out"));
        sb.mkdir("out");
        std::uniform_int_distribution<long> at(
            0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
        kt::ToolProcess b(tool({"backup", "-o", "out/a.tar", "--compress", "none"}));
        std::this_thread::sleep_for(std::chrono::microseconds(at(rng)));
        kill(b.pid(), SIGKILL);
        kt::ToolResult r = b.wait();
        std::vector<std::string> left = names_in(sb.path("out"));
        if (left.empty())
            continue;
        EXPECT_EQ(left, std::vector<std::string>{"a.tar"});
        kt::ToolResult v = run({"verify-archive", "out/a.tar"});
        EXPECT_EQ(v.exit_code, 0) << "killed (" << r.signal
                                  << ") with an archive in place: " << v.out;
        whole_ones++;
    }
    RecordProperty("whole_archives", whole_ones);
}

// Write errors end with 6 and the reason, with nothing left behind.
TEST(Backup, WriteErrorsEndWithSixAndNoArchive)
{
    kt::Sandbox sb;
    small_catalog(sb);
    kt::ToolResult full = run({"backup", "-o", "-"}, "/dev/full");
    EXPECT_EQ(full.exit_code, 6) << full.err;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;

    sb.mkdir("a-directory");
    kt::ToolResult dir = run({"backup", "-o", "a-directory"});
    EXPECT_EQ(dir.exit_code, 6) << dir.err;
    EXPECT_TRUE(names_in(sb.path("a-directory")).empty());

    kt::ToolResult nowhere = run({"backup", "-o", "no/such/dir/a.tar"});
    EXPECT_EQ(nowhere.exit_code, 6) << nowhere.err;

    // A reader that goes away early: a closed pipe, not a silent death.
    big_catalog(sb, 40);
    kt::ToolResult pipe = kt::run_tool({"/bin/bash", "-c",
                                        kt::shell_line(tool({"backup", "--compress", "none"})) +
                                            " | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}"});
    EXPECT_EQ(pipe.exit_code, 6) << pipe.err;
    EXPECT_NE(pipe.err.find("Broken pipe"), std::string::npos) << pipe.err;
}

// A FIFO or a device named by -o is written as it is, as tar writes one:
// the archive reaches its reader, a full device is a write error, and the
// node is still there afterwards (a rename would have put a regular file
// in its place).
TEST(Backup, ADeviceOrPipeIsWrittenNotReplaced)
{
    kt::Sandbox sb;
    small_catalog(sb);
    ASSERT_EQ(mkfifo(sb.path("fifo").c_str(), 0600), 0);
    kt::ToolResult piped =
        sh("timeout 60 cat fifo >copy.tar.zst & " + kt::shell_line(tool({"backup", "-o", "fifo"})) +
           "; s=$?; wait; exit $s");
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    struct stat st;
    ASSERT_EQ(lstat(sb.path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    kt::ToolResult list = sh("zstd -dc copy.tar.zst | tar -tf -");
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("kravncat-manifest.jsonl"), std::string::npos) << list.out;

    // The full device, made here so that a fault could harm no system file.
    if (mknod(sb.path("full").c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
        std::fprintf(stderr, "note: cannot make a device here (%s): the device case is skipped\n",
                     std::strerror(errno));
        return;
    }
    kt::ToolResult full = run({"backup", "-o", "full"});
    EXPECT_EQ(full.exit_code, 6) << full.err;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    ASSERT_EQ(lstat(sb.path("full").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A link to the device is refused and stays a link.
    sb.symlink("full", "to-full");
    kt::ToolResult linked = run({"backup", "-o", "to-full"});
    EXPECT_EQ(linked.exit_code, 6) << linked.err;
    EXPECT_NE(linked.err.find("give the device itself"), std::string::npos) << linked.err;
    ASSERT_EQ(lstat(sb.path("to-full").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A catalog file the backup cannot read is named and fails the run: an
// archive that silently lacks it would pass for whole.
TEST(Backup, UnreadableCatalogFileFailsWithSixAndNoArchive)
{
    KT_NEEDS_OTHER_USER();
    kt::Sandbox sb;
    small_catalog(sb);
    sb.write("quillmere/db/secret", "no\n");
    sb.chmod("quillmere/db/secret", 0);
    // The reader creates the image directories' lock files and the archive.
    std::string d = images_rel("c1", "1234000000");
    for (const std::string &rel : {d, images_rel("c2", "1234000000")})
        sb.chmod(rel, 0777);
    sb.mkdir("out");
    sb.chmod("out", 0777);
    kt::ToolResult r = kt::run_tool(kt::as_unprivileged(tool({"backup", "-o", "out/a.tar"})));
    EXPECT_EQ(r.exit_code, 6) << r.err;
    EXPECT_NE(r.err.find("secret: cannot open: Permission denied"), std::string::npos) << r.err;
    EXPECT_TRUE(names_in(sb.path("out")).empty());
}

// An archive is no text for a screen: a terminal on standard output is
// refused before anything is read.
TEST(Backup, RefusesATerminalForTheArchive)
{
    kt::Sandbox sb;
    small_catalog(sb);
    kt::ToolResult r =
        kt::run_tool({"/usr/bin/script", "-qec", kt::shell_line(tool({"backup"})), "/dev/null"});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.out.find("standard output: is a terminal; give -o FILE"), std::string::npos)
        << r.out;
}

// A terminal holds no archive: reading one would only wait for an archive
// to be typed.  verify-archive and restore refuse it, on standard input or
// named, as backup refuses to write one, and restore makes no DIR.
TEST(Backup, ATerminalIsNoArchiveToRead)
{
    kt::Sandbox sb;
    kt::Terminal pty;
    ASSERT_TRUE(pty.ok()) << std::strerror(errno);
    std::string tty = pty.name();
    struct Case {
        std::vector<std::string> args;
        const char *object;
    } const cases[] = {
        {{"verify-archive", "-"}, "standard input"},
        {{"restore", "-", "dir"}, "standard input"},
        {{"verify-archive", tty}, nullptr},
        {{"restore", tty, "dir"}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // Standard input a terminal: the command runs inside script(1).
        kt::ToolResult r = c.object != nullptr
                               ? kt::run_tool({"/usr/bin/script", "-qec",
                                               kt::shell_line(tool(c.args)), "/dev/null"})
                               : run(c.args);
        std::string said = r.out + r.err;
        EXPECT_EQ(r.exit_code, 2) << said;
        std::string object = c.object != nullptr ? c.object : tty;
        EXPECT_NE(said.find(object + ": is a terminal"), std::string::npos) << said;
        EXPECT_FALSE(sb.lexists("dir"));
    }
}

// A full file system: 6, and no file at the name or beside it.
TEST(Backup, FullFileSystemLeavesNothing)
{
    KT_NEEDS_MOUNTS();
    kt::Sandbox sb;
    big_catalog(sb, 8);
    sb.mkdir("small");
    if (mount("tmpfs", sb.path("small").c_str(), "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    kt::ToolResult b = run({"backup", "-o", "small/a.tar", "--compress", "none"});
    std::vector<std::string> left = names_in(sb.path("small"));
    umount(sb.path("small").c_str());
    EXPECT_EQ(b.exit_code, 6) << b.err;
    EXPECT_NE(b.err.find("No space left on device"), std::string::npos) << b.err;
    EXPECT_TRUE(left.empty()) << left.front();
}

// The members of an archive, by name: the data of a regular file, "->"
// and the target of a link, "dir" for a directory.
std::map<std::string, std::string> members_of(const std::string &path)
{
    std::map<std::string, std::string> out;
    archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        ADD_FAILURE() << path << ": " << archive_error_string(a);
        archive_read_free(a);
        return out;
    }
    archive_entry *e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        std::string &what = out[archive_entry_pathname(e)];
        if (archive_entry_filetype(e) == AE_IFDIR) {
            what = "dir";
        } else if (archive_entry_filetype(e) == AE_IFLNK) {
            what = std::string("-> ") + archive_entry_symlink(e);
        } else {
            char buf[4096];
            for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;)
                what.append(buf, static_cast<std::size_t>(n));
        }
    }
    archive_read_free(a);
    return out;
}

// A directory of the catalog, `rel`, that a thread keeps exchanging with
// a link to a directory outside the catalog (each exchange one rename, so
// both names always stand for one or the other).  The outside tree holds
// every file name of the catalog tree with a marker's content (catstore
// lists excepted: the same lines, so that the library accepts them), and
// a name of its own.
class SwappedDir
{
public:
    static constexpr const char *kMarker = "MARKER from outside\n";
    static constexpr const char *kOwnName = "only-outside";

    SwappedDir(const kt::Sandbox &sb, const std::string &rel, const std::string &outside)
        : dir_(sb.path(rel)), link_(sb.path(rel + ".link"))
    {
        for (const char *f : {"inside", "deeper/inside", "deeper/again/inside"})
            sb.write(rel + "/" + f, "in the catalog\n");
        for (const auto &[f, what] : tree_of(sb.path(rel))) {
            if (!S_ISREG(std::stoul(what, nullptr, 8)))
                continue;
            bool list = f.size() > 5 && f.compare(f.size() - 5, 5, "-list") == 0;
            sb.write(outside + "/" + f, list ? sb.read(rel + "/" + f) : kMarker);
        }
        sb.write(outside + "/" + kOwnName, kMarker);
        sb.write(outside + "/deeper/" + kOwnName, kMarker);
        sb.symlink(sb.path(outside), rel + ".link");
    }
    ~SwappedDir() { stop(); }

    // False when the file system cannot exchange two names.
    bool start()
    {
        if (renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) != 0)
            return false;
        thread_ = std::thread([this] {
            while (!stop_.load())
                if (renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) ==
                    0)
                    swaps_++;
        });
        return true;
    }
    void stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    long swaps() const { return swaps_.load(); }

private:
    std::string dir_;
    std::string link_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
};

// What an archive took from outside the catalog: members holding the
// marker or named by a name only the outside tree has.
std::vector<std::string> taken_from_outside(const std::map<std::string, std::string> &members)
{
    std::vector<std::string> taken;
    for (const auto &[name, what] : members)
        if (what == SwappedDir::kMarker || name.find(SwappedDir::kOwnName) != std::string::npos)
            taken.push_back(name);
    return taken;
}

// Directories of the catalog keep turning into links to a tree outside it
// while backups run, below a path of the selection and below an image
// directory: no archive ever holds a file from outside, each backup ends
// with 0 (or 1 for an image it could not read under its lock), and what
// changed under the walk is named as left out.
TEST(Backup, DirectorySwappedForALinkNeverLetsTheWalkOut)
{
    kt::Sandbox sb;
    small_catalog(sb);
    SwappedDir extra(sb, "quillmere/db/extra/sub", "outside1");
    SwappedDir notes(sb, images_rel("c1", "1234000000") + "/notes-dir", "outside2");
    // Where the images' own entries lie: the library reads them by name.
    SwappedDir catstore(sb, images_rel("c1", "1234000000") + "/catstore", "outside3");
    // An image directory itself, whose images the library opens by name.
    SwappedDir image_dir(sb, images_rel("c2", "1234000000"), "outside4");
    if (!extra.start() || !notes.start() || !catstore.start() || !image_dir.start())
        GTEST_SKIP() << "the file system cannot exchange names: " << std::strerror(errno);
    int changed = 0;
    int images_changed = 0;
    int runs = 0;
    // Twenty runs at least, and on until the swaps met the walk between a
    // look and an open a few times.
    for (; runs < 400 && (runs < 20 || changed < 3); runs++) {
        SCOPED_TRACE("run " + std::to_string(runs));
        std::string out = "swap" + std::to_string(runs) + ".tar";
        kt::ToolResult b = run({"backup", "-o", out, "--compress", "none"});
        // 1 only for an image whose path led the library to another file
        // than the one the walk finds (its directory swapped in between):
        // left out and named, never copied without its lock.
        bool image_changed =
            b.err.find("image changed while it was being locked: left out") != std::string::npos;
        ASSERT_TRUE(b.exit_code == 0 || (b.exit_code == 1 && image_changed)) << b.err;
        images_changed += image_changed ? 1 : 0;
        std::map<std::string, std::string> members = members_of(sb.path(out));
        ASSERT_NE(members.count("kravncat-manifest.jsonl"), 0u);
        ASSERT_EQ(taken_from_outside(members), std::vector<std::string>{});
        std::istringstream manifest(members["kravncat-manifest.jsonl"]);
        bool seen = false;
        for (std::string line; std::getline(manifest, line);) {
            nlohmann::json l = nlohmann::json::parse(line);
            seen = seen || (l["kind"] == "left_out" && l["reason"] == "changed");
        }
        changed += seen ? 1 : 0;
        unlink(sb.path(out).c_str());
    }
    extra.stop();
    notes.stop();
    catstore.stop();
    image_dir.stop();
    RecordProperty("runs", runs);
    RecordProperty("runs_with_changed", changed);
    RecordProperty("runs_with_an_image_changed", images_changed);
    EXPECT_GT(extra.swaps() + notes.swaps() + catstore.swaps() + image_dir.swaps(), 0);
    EXPECT_GT(changed, 0) << "in " << runs << " runs the swaps never met the walk: it saw nothing";
}

// Every image directory's path would name another tree through a link in
// the images directory's place: the run ends with 6 and leaves no archive.
TEST(Backup, ImagesDirectoryThatIsALinkEndsTheRun)
{
    kt::Sandbox sb;
    small_catalog(sb);
    ASSERT_EQ(rename(sb.path("quillmere/db/images").c_str(), sb.path("elsewhere").c_str()), 0);
    sb.symlink(sb.path("elsewhere"), "quillmere/db/images");
    kt::ToolResult b = run({"backup", "-o", "a.tar"});
    EXPECT_EQ(b.exit_code, 6) << b.err;
    EXPECT_NE(b.err.find("is a symbolic link, not the images directory"), std::string::npos)
        << b.err;
    EXPECT_FALSE(sb.lexists("a.tar"));
}

// A tree deeper than the descriptors a process may hold is archived whole:
// 200 levels, each with a file after its subdirectory, under ulimit -n 64.
TEST(Backup, DeepTreeIsArchivedWholeUnderFewDescriptors)
{
    kt::Sandbox sb;
    small_catalog(sb);
    const int levels = 200;
    std::string rel = "quillmere/db/deep";
    std::vector<std::string> files;
    for (int i = 0; i < levels; i++) {
        rel += "/d";
        files.push_back(rel + "/z");
    }
    sb.mkdir(rel);
    for (std::size_t i = 0; i < files.size(); i++)
        sb.write(files[i], "level " + std::to_string(i) + "\n");
    kt::ToolResult b =
        sh("ulimit -n 64 && exec " +
           kt::shell_line(tool({"backup", "-o", "deep.tar", "--compress", "none", "--json"})));
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(nlohmann::json::parse(b.out)["left_out"], 0) << b.out;
    std::map<std::string, std::string> members = members_of(sb.path("deep.tar"));
    for (std::size_t i = 0; i < files.size(); i++)
        EXPECT_EQ(members[member(files[i])], "level " + std::to_string(i) + "\n") << files[i];
    EXPECT_EQ(members[member(rel) + "/"], "dir");
}

// Writes an archive of `members` (name, content; a name ending in "@" is a
// symbolic link to the content, one ending in "=" a hard link to it).
void write_tar(const std::string &path,
               const std::vector<std::pair<std::string, std::string>> &members)
{
    archive *a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    for (const auto &[name, content] : members) {
        archive_entry *e = archive_entry_new();
        char kind = name.back();
        std::string n = kind == '@' || kind == '=' ? name.substr(0, name.size() - 1) : name;
        archive_entry_set_pathname(e, n.c_str());
        archive_entry_set_perm(e, 0644);
        if (kind == '@') {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, content.c_str());
        } else if (kind == '=') {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, content.c_str());
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        }
        archive_write_header(a, e);
        if (kind != '@' && kind != '=')
            archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Damaged archives: each one is reported with the member named, exit 5.
TEST(VerifyArchive, DamageIsNamed)
{
    kt::Sandbox sb;
    small_catalog(sb);
    ASSERT_EQ(run({"backup", "-o", "a.tar", "--compress", "none"}).exit_code, 0);
    std::string good = read_all(sb.path("a.tar"));
    std::string config = member("quillmere/db/config");

    std::string flipped = good;
    std::size_t at = flipped.find("config\n");
    ASSERT_NE(at, std::string::npos);
    flipped[at] = 'C';
    sb.write("flipped.tar", flipped);

    ASSERT_EQ(sh("cp a.tar missing.tar && tar --delete -f missing.tar " + config).exit_code, 0);
    sb.write("truncated.tar", good.substr(0, good.size() / 2));
    write_tar(sb.path("foreign.tar"), {{"etc/motd", "hello\n"}});
    sb.write("noise", std::string(4096, 'x'));

    struct Case {
        const char *file;
        int exit;
        std::string says;
    } cases[] = {
        {"a.tar", 0, "failures 0"},
        {"flipped.tar", 5, "FAILED " + config + ": SHA-256 "},
        {"missing.tar", 5, "FAILED " + config + ": missing from the archive"},
        {"truncated.tar", 5, "cut short"},
        {"foreign.tar", 5, "FAILED kravncat-manifest.jsonl: missing"},
        {"noise", 5, "FAILED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        kt::ToolResult v = run({"verify-archive", c.file});
        EXPECT_EQ(v.exit_code, c.exit) << v.out << v.err;
        EXPECT_NE(v.out.find(c.says), std::string::npos) << v.out;
        kt::ToolResult j = run({"verify-archive", "--json", c.file});
        EXPECT_EQ(j.exit_code, c.exit);
        nlohmann::json doc = nlohmann::json::parse(j.out);
        EXPECT_EQ(doc["failures"] == 0, c.exit == 0) << j.out;
    }
    EXPECT_EQ(run({"verify-archive", "no-such-file"}).exit_code, 3);
}

// restore writes into an absent or empty directory only, never into the
// live root, and leaves DIR as it was when the archive fails its check.
TEST(Restore, RefusesLiveRootAndNonEmptyAndLeavesNothingOnFailure)
{
    kt::Sandbox sb;
    small_catalog(sb);
    ASSERT_EQ(run({"backup", "-o", "a.tar", "--compress", "none"}).exit_code, 0);
    std::string good = read_all(sb.path("a.tar"));
    sb.write("truncated.tar", good.substr(0, good.size() * 3 / 4));
    std::string flipped = good;
    flipped[flipped.find("shared\n")] = 'S';
    sb.write("flipped.tar", flipped);
    sb.write("full/x", "x");
    sb.mkdir("empty");

    struct Case {
        const char *archive;
        const char *dir;
        int exit;
        bool exists_after;
    } cases[] = {
        {"a.tar", ".", 2, true},
        {"a.tar", "full", 2, true},
        {"truncated.tar", "absent1", 5, false},
        {"truncated.tar", "empty", 5, true},
        {"flipped.tar", "absent2", 5, false},
    };
    auto before = tree_of(sb.dir());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " into " + c.dir);
        kt::ToolResult r = run({"restore", c.archive, c.dir});
        EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
        EXPECT_EQ(sb.lexists(c.dir), c.exists_after);
        EXPECT_EQ(tree_of(sb.dir()), before) << r.out;
    }
}

// Members that reach outside DIR: nothing is written outside it.
TEST(Restore, HostileMembersWriteNothingOutside)
{
    kt::Sandbox sb;
    sb.mkdir("outside");
    std::string outside = sb.path("outside");
    // Through a link the archive made: by its plain name, by spellings
    // of it ("./", "//", "/./"), and as a hard link's target.
    std::vector<std::string> through = {"link/through", "up/through",  "./link/dot",
                                        "link//double", "up/./dotdir", "deep/up/through"};
    write_tar(sb.path("hostile.tar"), {{"../outside/dotdot", "x"},
                                       {outside + "/absolute", "x"},
                                       {"link@", outside},
                                       {"link/through", "x"},
                                       {"hard=", outside + "/../outside/victim"},
                                       {"up@", "../../outside"},
                                       {"up/through", "x"},
                                       {"./link/dot", "x"},
                                       {"link//double", "x"},
                                       {"up/./dotdir", "x"},
                                       {"deep/file", "x"},
                                       {"deep/up@", "../../../outside"},
                                       {"deep/up/through", "x"},
                                       {"hardup=", "up/victim"},
                                       {"hardlink=", "./link//victim"}});
    sb.write("outside/victim", "victim\n");
    kt::ToolResult r = run({"restore", "hostile.tar", "dir"});
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(read_all(outside + "/victim"), "victim\n");
    struct stat victim;
    ASSERT_EQ(stat((outside + "/victim").c_str(), &victim), 0);
    EXPECT_EQ(victim.st_nlink, 1u) << "a hard link to a file outside was made";
    EXPECT_FALSE(sb.lexists("dir"));
    for (const std::string &name :
         std::vector<std::string>{"../outside/dotdot", "hardup", "hardlink"})
        EXPECT_NE(r.out.find("FAILED " + name), std::string::npos) << name << "\n" << r.out;
    for (const std::string &name : through)
        EXPECT_NE(r.out.find("FAILED " + name), std::string::npos) << name << "\n" << r.out;
}

// The hidden working directories a restore leaves in `dir` while it runs.
std::vector<std::string> hidden_in(const std::string &dir)
{
    std::vector<std::string> hidden;
    for (const std::string &n : names_in(dir))
        if (n.rfind(".kravncat-restore.", 0) == 0)
            hidden.push_back(n);
    return hidden;
}

// A restore reading the first half of `archive` from a pipe, stopped on
// the rest: its hidden directory holds members and carries its lock.
class HalfRestore
{
public:
    HalfRestore(const kt::Sandbox &sb, const std::string &archive, const std::string &dir)
        : sb_(sb), archive_(read_all(sb.path(archive))), dir_(dir), p_(tool({"restore", "-", dir}))
    {
        p_.write(archive_.substr(0, archive_.size() / 2));
    }
    // Waits until the hidden directory holds a member and is locked.
    ::testing::AssertionResult started()
    {
        bool seen = kt::eventually([&] {
            std::vector<std::string> h = hidden_in(sb_.path(dir_));
            if (h.size() != 1 || names_in(sb_.path(dir_ + "/" + h[0])).empty())
                return false;
            hidden_ = dir_ + "/" + h[0];
            for (const kt::ProcLock &l : kt::proc_locks())
                if (l.kind == "FLOCK" && l.pid == p_.pid() && l.on(sb_.path(hidden_)))
                    return true;
            return false;
        });
        if (!seen)
            return ::testing::AssertionFailure() << "no locked hidden directory in " << dir_;
        return ::testing::AssertionSuccess();
    }
    const std::string &hidden() const { return hidden_; }
    kt::ToolProcess &process() { return p_; }
    void finish() { p_.write(archive_.substr(archive_.size() / 2)); }

private:
    const kt::Sandbox &sb_;
    std::string archive_;
    std::string dir_;
    kt::ToolProcess p_;
    std::string hidden_;
};

// A restore killed outright leaves its hidden directory; the next restore
// into the same DIR removes it and restores the whole tree.
TEST(Restore, KilledRestoreIsClearedByTheNext)
{
    kt::Sandbox sb;
    small_catalog(sb);
    ASSERT_EQ(run({"backup", "-o", "a.tar", "--compress", "none"}).exit_code, 0);
    for (const char *dir : {"absent", "empty"}) {
        SCOPED_TRACE(dir);
        if (std::string(dir) == "empty")
            sb.mkdir(dir);
        {
            HalfRestore killed(sb, "a.tar", dir);
            ASSERT_TRUE(killed.started());
            kill(killed.process().pid(), SIGKILL);
            EXPECT_EQ(killed.process().wait().signal, SIGKILL);
            EXPECT_EQ(hidden_in(sb.path(dir)).size(), 1u);
        }
        kt::ToolResult r = run({"restore", "a.tar", dir});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(names_in(sb.path(dir)), std::vector<std::string>{"proc"});
        std::string images_dir = "quillmere/db/images";
        EXPECT_EQ(tree_of(sb.path(std::string(dir) + "/" + member(images_dir))),
                  tree_of(sb.path(images_dir)));
    }
}

// While a restore runs, another into the same DIR refuses (1: busy) and
// touches nothing; the first one then ends as it would have.
TEST(Restore, RunningRestoreMakesTheNextOneRefuse)
{
    kt::Sandbox sb;
    small_catalog(sb);
    ASSERT_EQ(run({"backup", "-o", "a.tar", "--compress", "none"}).exit_code, 0);
    HalfRestore first(sb, "a.tar", "dir");
    ASSERT_TRUE(first.started());
    // The first restore may still be writing what it has read into its
    // hidden directory: what must not change is DIR itself and that
    // directory's identity (its contents are the first restore's, checked
    // when it ends).
    auto identity = [&] {
        struct stat st {
        };
        lstat(sb.path(first.hidden()).c_str(), &st);
        return std::make_pair(names_in(sb.path("dir")), st.st_ino);
    };
    auto before = identity();
    for (const char *json : {"", "--json"}) {
        std::vector<std::string> args = {"restore", "a.tar", "dir"};
        if (*json != '\0')
            args.insert(args.begin() + 1, json);
        kt::ToolResult second = run(args);
        EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
        EXPECT_NE(second.err.find("another restore is writing into it"), std::string::npos)
            << second.err;
        EXPECT_EQ(identity(), before);
    }
    first.finish();
    kt::ToolResult r = first.process().wait();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(names_in(sb.path("dir")), std::vector<std::string>{"proc"});
    std::string images_dir = "quillmere/db/images";
    EXPECT_EQ(tree_of(sb.path("dir/" + member(images_dir))), tree_of(sb.path(images_dir)));
}

// What only looks like a restore's hidden directory is never followed: a
// link to a directory elsewhere, or a file, is an entry like any other
// (DIR is not empty, 2); a leftover that holds links out loses the links
// only, and what they name stays as it was.
TEST(Restore, PlantedHiddenEntriesAreNeverFollowed)
{
    kt::Sandbox sb;
    small_catalog(sb);
    ASSERT_EQ(run({"backup", "-o", "a.tar", "--compress", "none"}).exit_code, 0);
    sb.write("elsewhere/keep", "keep\n");
    sb.write("elsewhere/deep/keep", "keep\n");
    std::string elsewhere = sb.path("elsewhere");
    struct Case {
        const char *what;
        std::function<void(const std::string &)> plant; // given DIR's name
        int exit;
    } const cases[] = {
        {"a link to a directory elsewhere",
         [&](const std::string &d) { sb.symlink(elsewhere, d + "/.kravncat-restore.x"); }, 2},
        {"a link to a directory elsewhere, with a leftover beside it",
         [&](const std::string &d) {
             sb.mkdir(d + "/.kravncat-restore.a");
             sb.symlink(elsewhere, d + "/.kravncat-restore.x");
         },
         2},
        {"a file", [&](const std::string &d) { sb.write(d + "/.kravncat-restore.f", "x"); }, 2},
        {"a leftover holding links out",
         [&](const std::string &d) {
             std::string h = d + "/.kravncat-restore.y";
             sb.mkdir(h + "/sub/deeper");
             sb.symlink(elsewhere, h + "/out");
             sb.symlink(elsewhere + "/deep", h + "/sub/out");
             sb.symlink("../../../../elsewhere", h + "/sub/deeper/up");
             ASSERT_EQ(link(sb.path("elsewhere/keep").c_str(), sb.path(h + "/hard").c_str()), 0);
             sb.chmod(h + "/sub/deeper", 0500);
             sb.chmod(h + "/sub", 0);
         },
         0},
    };
    auto outside = tree_of(elsewhere);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = "dir" + std::to_string(n++);
        sb.mkdir(dir);
        c.plant(dir);
        auto planted = tree_of(sb.path(dir));
        kt::ToolResult r = run({"restore", "a.tar", dir});
        EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
        EXPECT_EQ(tree_of(elsewhere), outside);
        if (c.exit == 0) {
            EXPECT_EQ(names_in(sb.path(dir)), std::vector<std::string>{"proc"});
        } else {
            EXPECT_NE(r.err.find("is not empty"), std::string::npos) << r.err;
            EXPECT_EQ(tree_of(sb.path(dir)), planted);
        }
    }
}

} // namespace
