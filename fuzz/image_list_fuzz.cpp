// The image backup list on a sandbox image whose catstore list file is the
// input (after one byte that picks the image name).  The catstore holds a
// few entries under plain and compressed names.  The list, or the status
// and the closing log line, must equal a second, plain reading of the list
// file rules written here; the image must be locked while the list is
// held, and afterwards no lock and no descriptor may be left (leaks are
// libFuzzer's to find).  Any disagreement aborts.
#include "fuzz_root.h"
#include "zovodeviv_int.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr char kClient[] = "c1";
constexpr char kImageDir[] = "quillmere/db/images/c1/1234000000";
constexpr char kListName[] = "pol_1234567890_FULL.f-list";
// The last one is no header and so has no list file.
constexpr const char *kImages[] = {"pol_1234567890_FULL.f", "pol_1234567890_FULL.f.Z",
                                   "pol_1234567890_FULL.f.Zs", "pol_1234567890_FULL"};
// What the catstore directory holds besides the list file.
constexpr const char *kCatstore[] = {"part1",   "part2.Z",  "part3", "part3.Zl",   "part6.Zl",
                                     "part6.Z", "part7.Zs", "Zl",    "part8.Zl.Z", ".Z"};
constexpr std::size_t kLineRead = 1023;
constexpr std::size_t kPathMax = KV_IMAGE_PATH_SIZE - 1;

std::string last_line;

void fail_at(int line)
{
    std::fprintf(stderr, "image_list_fuzz: check at line %d failed\n", line);
    std::abort();
}
#define check(ok) ((ok) ? (void)0 : fail_at(__LINE__))

void keep_line(int, const char *context, const char *message, void *)
{
    if (std::strcmp(context, "db_getImgBackupList") == 0)
        last_line = message;
}

void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "w");
    check(f != nullptr);
    check(std::fwrite(data, 1, size, f) == size);
    check(std::fclose(f) == 0);
}

// Whether any descriptor of the process is open on a file of the sandbox.
bool sandbox_file_open()
{
    DIR *fds = opendir("/proc/self/fd");
    check(fds != nullptr);
    bool found = false;
    while (struct dirent *e = readdir(fds)) {
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        found =
            found || std::strncmp(target, fuzz_root::dir().c_str(), fuzz_root::dir().size()) == 0;
    }
    closedir(fds);
    return found;
}

// The record locks of this process, as "TYPE major:minor:inode start
// end".  Each descriptor's fdinfo lists the locks held on its file by this
// process in one consistent piece; /proc/locks, read in pieces while other
// processes change it, may show a row twice or not at all.  A record lock
// lives only while a descriptor of its file is open, so the descriptors
// show them all; a set, since two descriptors of one file show its locks
// twice.
std::set<std::string> locks_held()
{
    DIR *fds = opendir("/proc/self/fdinfo");
    check(fds != nullptr);
    const std::string pid = std::to_string(getpid());
    std::set<std::string> held;
    while (struct dirent *e = readdir(fds)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("lock:", 0) != 0)
                continue;
            std::istringstream words(line.substr(5));
            std::string w[8];
            for (std::string &x : w)
                words >> x;
            if (w[1] != "->" && w[4] == pid)
                held.insert(w[3] + " " + w[5] + " " + w[6] + " " + w[7]);
        }
    }
    closedir(fds);
    return held;
}

// The shared lock on byte 0 of `path`, as locks_held() shows it.
std::string read_lock_on(const std::string &path)
{
    struct stat st;
    check(stat(path.c_str(), &st) == 0);
    char text[96];
    std::snprintf(text, sizeof text, "READ %02x:%02x:%lu 0 0", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    return text;
}

struct Outcome {
    int status = 0;
    std::vector<std::string> list;
};

bool in_catstore(std::string_view name)
{
    // "" and "." name the catstore directory itself.
    if (name.empty() || name == "." || name == kListName)
        return true;
    for (const char *n : kCatstore)
        if (name == n)
            return true;
    return false;
}

// The list file rules, read the plain way.
class Reference
{
public:
    explicit Reference(std::string dir) : catstore_(std::move(dir) + "/catstore/") {}

    // One read of at most 1023 characters, ending after a newline; the line
    // is C text up to its first NUL.  0 or the status that ends the list.
    int entry(std::string_view read, std::vector<std::string> &list)
    {
        std::string_view line = read.substr(0, read.find('\0'));
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        std::size_t sep = line.find_last_of("/\\");
        if (sep == std::string_view::npos)
            return CATBK_ERR_LIST_ENTRY;
        std::string_view name = line.substr(sep + 1);
        if (name == "..")
            return CATBK_ERR_LIST_ENTRY;
        std::string path = catstore_ + std::string(name);
        if (path.size() > kPathMax)
            return CATBK_ERR_SYSCALL;
        if (!compressed_ && in_catstore(name)) {
            list.push_back(path);
            return 0;
        }
        for (const char *suffix : {".Zl", ".Z", ".Zs"}) {
            if (path.size() + std::strlen(suffix) > kPathMax)
                return CATBK_ERR_SYSCALL;
            if (in_catstore(std::string(name) + suffix)) {
                compressed_ = true;
                list.push_back(path + suffix);
                return 0;
            }
        }
        return CATBK_ERR_OPEN;
    }

private:
    std::string catstore_;
    bool compressed_ = false;
};

Outcome reference_list(const char *image, std::string_view file)
{
    const std::string dir = std::string(kv_path::root) + "/" + kImageDir;
    Outcome o;
    o.list.push_back(dir + "/" + image);
    if (std::strstr(image, ".f") == nullptr)
        return o;
    o.list.push_back(dir + "/catstore/" + kListName);
    Reference ref(dir);
    while (!file.empty()) {
        std::size_t nl = file.find('\n');
        std::size_t len = nl == std::string_view::npos ? file.size() : nl + 1;
        len = std::min(len, kLineRead);
        o.status = ref.entry(file.substr(0, len), o.list);
        if (o.status != 0)
            return o;
        file.remove_prefix(len);
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_root::enter("image_list_fuzz", argc, argv);
    int err = 0;
    check(mkdirpath((std::string(kImageDir) + "/catstore").c_str(), 0755, &err) == 0);
    for (const char *image : kImages)
        write_file(std::string(kImageDir) + "/" + image, nullptr, 0);
    for (const char *name : kCatstore)
        write_file(std::string(kImageDir) + "/catstore/" + name, nullptr, 0);
    log_set_callback(keep_line, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const char *image = kImages[data[0] % 4];
    std::string_view file(reinterpret_cast<const char *>(data + 1), size - 1);
    write_file(std::string(kImageDir) + "/catstore/" + kListName, data + 1, size - 1);

    Outcome want = reference_list(image, file);
    last_line.clear();
    backup_list *list = nullptr;
    int status = 5;
    db_img_lock_handle *handle = db_getImgBackupList(kClient, image, &list, &status);
    if ((handle == nullptr) != (want.status != 0))
        std::fprintf(stderr, "image_list_fuzz: status %d, expected %d\n",
                     handle == nullptr ? status : 0, want.status);
    if (want.status != 0) {
        check(handle == nullptr && list == nullptr && status == want.status);
        check(last_line == "error " + std::to_string(want.status) + " client c1 image " + image);
    } else {
        check(handle != nullptr && status == 5 && handle->file_list == list);
        std::vector<std::string> got;
        for (backup_list *n = list; n != nullptr; n = n->next)
            got.emplace_back(n->path);
        if (got != want.list) {
            for (const std::string &p : got)
                std::fprintf(stderr, "image_list_fuzz: listed %s\n", p.c_str());
            for (const std::string &p : want.list)
                std::fprintf(stderr, "image_list_fuzz: expected %s\n", p.c_str());
        }
        check(got == want.list);
        check(locks_held() == std::set<std::string>{read_lock_on(want.list[0])});
        check(db_freeImgBackupList(handle) == 0);
    }
    check(locks_held().empty());
    check(!sandbox_file_open());
    return 0;
}
