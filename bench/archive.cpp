// kravncat backup against the same copy with no lock (start-backup's list
// through tar and zstd at the same level and thread count), and
// verify-archive and restore against zstd -d | tar -t and tar -x, on the
// verify catalogs of 10,000 and 100,000 images.  Beside them, the lock
// and list of every image by the library alone: the part of the backup
// that holding one image's lock at a time makes serial.
#include "bench.h"

#include "zovodeviv.h"

#include <dirent.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kb
{

namespace
{

constexpr int kLevel = 3;
constexpr int kThreads = 4;

std::string archive_of(long n)
{
    return kRoot + "/archive-" + std::to_string(n) + ".tar.zst";
}

std::string scratch_of(long n)
{
    return kRoot + "/scratch-" + std::to_string(n);
}

// sh -c SCRIPT with the tool as $1.
std::vector<std::string> shell(const std::string &script)
{
    return {"/bin/sh", "-c", script, "sh"};
}

void run_or_die(const std::vector<std::string> &args)
{
    if (finish(start(args, -1)) != 0)
        die("run " + args[0]);
}

// The catalog in place and its archive made (once), the restore's
// directory gone.
Setup with_archive(long n)
{
    return [n] {
        place_verify_catalog(n);
        if (!exists(archive_of(n)))
            run_or_die({KRAVN_BENCH_TOOL, "backup", "-o", archive_of(n)});
        run_or_die({"rm", "-rf", scratch_of(n)});
        make_dirs(scratch_of(n));
    };
}

using Images = std::vector<std::pair<std::string, std::string>>;

// The (client, image) of every header of the verify catalog in place.
Images headers_in_place()
{
    Images out;
    const std::string top = kCatalog + "/images";
    auto names = [](const std::string &dir) {
        std::vector<std::string> v;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr)
            die("opendir " + dir);
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                v.emplace_back(e->d_name);
        closedir(d);
        return v;
    };
    for (const std::string &client : names(top))
        for (const std::string &dir : names(top + "/" + client))
            for (const std::string &image : names(top + "/" + client + "/" + dir))
                if (image.size() > 2 && image.compare(image.size() - 2, 2, ".f") == 0)
                    out.emplace_back(client, image);
    return out;
}

// db_getImgBackupList and db_freeImgBackupList of every image, one at a
// time, as backup takes them.
void lock_and_list(const Images &images)
{
    for (const auto &[client, image] : images) {
        backup_list *list = nullptr;
        int status = 0;
        db_img_lock_handle *h = db_getImgBackupList(client.c_str(), image.c_str(), &list, &status);
        if (h == nullptr)
            die("db_getImgBackupList " + client + " " + image);
        db_freeImgBackupList(h);
    }
}

} // namespace

void register_archive(const std::string &self)
{
    const std::string level = std::to_string(kLevel);
    const std::string threads = std::to_string(kThreads);
    for (long n : {10000L, 100000L}) {
        const std::string size = std::to_string(n);
        const int rounds = n >= 100000 ? 3 : 5;
        const std::string out = kRoot + "/out-" + size + ".tar.zst";
        Setup place = [n] { place_verify_catalog(n); };
        auto images = std::make_shared<Images>();
        contender(
            "archive/lock_and_list/" + size + "/library",
            [n, images] {
                place_verify_catalog(n);
                *images = headers_in_place();
            },
            [images] { lock_and_list(*images); }, rounds, 1, 1.0);
        tool_case(self, "archive/backup/" + size + "/kravncat", place,
                  {"backup", "-o", out, "--level", level, "--threads", threads}, rounds);
        tool_case(self, "archive/backup/" + size + "/tar_zstd", place, {}, rounds,
                  shell("\"$1\" start-backup -0 | tar --null -T - -cf - 2>/dev/null | zstd -q -" +
                        level + " -T" + threads + " >" + out));
        // One thread: zstd streams in the caller's thread, so the peak shows
        // the tool's own memory.
        tool_case(self, "archive/backup_one_thread/" + size + "/kravncat", place,
                  {"backup", "-o", out, "--level", level, "--threads", "1"}, rounds);
        tool_case(self, "archive/backup_one_thread/" + size + "/tar_zstd", place, {}, rounds,
                  shell("\"$1\" start-backup -0 | tar --null -T - -cf - 2>/dev/null | zstd -q -" +
                        level + " -T1 >" + out));
        tool_case(self, "archive/verify_archive/" + size + "/kravncat", with_archive(n),
                  {"verify-archive", archive_of(n)}, rounds);
        tool_case(self, "archive/verify_archive/" + size + "/tar_t", with_archive(n), {}, rounds,
                  shell("zstd -dcq " + archive_of(n) + " | tar -tf - >/dev/null"));
        tool_case(self, "archive/restore/" + size + "/kravncat", with_archive(n),
                  {"restore", archive_of(n), scratch_of(n) + "/r"}, rounds);
        tool_case(self, "archive/restore/" + size + "/tar_x", with_archive(n), {}, rounds,
                  shell("zstd -dcq " + archive_of(n) + " | tar -xf - -C " + scratch_of(n)));
    }
}

} // namespace kb
