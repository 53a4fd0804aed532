// The image directory structure and the paths of image files.
#include "zovodeviv_int.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

char *kv_last_separator(char *path)
{
    char *sep = std::strrchr(path, '/');
    return sep != nullptr ? sep : std::strrchr(path, '\\');
}

bool kv_ends_with(const char *text, std::size_t len, std::string_view tail)
{
    return len >= tail.size() &&
           std::memcmp(text + (len - tail.size()), tail.data(), tail.size()) == 0;
}

std::atomic<int> g_IDIRSTRUCT{2};

// The structure file is opened for update although it is only read: an
// installation where the catalog's owner cannot write it keeps the value in
// force.
int kv_read_image_dir_id(int *id)
{
    KvStreamGuard file(std::fopen(kv_path::idirstruct_file, "r+e"));
    if (file.get() == nullptr) {
        int err = errno;
        return err != 0 ? err : ENOENT;
    }
    int value = 0;
    if (Zp_fscanf(file.get(), "%d", &value, sizeof value) == 1)
        *id = value;
    return 0;
}

void get_image_dir_id(int *id)
{
    (void)kv_read_image_dir_id(id);
}

extern "C" int get_IDIRSTRUCT_val(void)
{
    int id = g_IDIRSTRUCT.load(std::memory_order_relaxed);
    get_image_dir_id(&id);
    g_IDIRSTRUCT.store(id, std::memory_order_relaxed);
    return id;
}

// ---- client directories and image paths -----------------------------------
//
// The text handed out lives in the static buffers below until the next call,
// shared by every thread of the process and guarded by no lock.

namespace
{

// The last client whose directory is in client_path: at most 256
// characters.  A longer name is not kept at all: a cut copy would compare
// equal to a different, shorter client and hand it the longer one's path.
char last_client[257];
char client_path[KV_IMAGE_PATH_SIZE];
char image_path[KV_IMAGE_PATH_SIZE];

constexpr char failure_text[] = "NULL";
constexpr char context[] = "cat_image_path";

// What structure 2 keeps of an image's timestamp for its directory name.
constexpr std::size_t timestamp_dir_digits = 4;

// A name that would reach outside its own level of the images directory.
bool leaves_its_directory(const char *name)
{
    std::string_view n(name);
    return n == "." || n == ".." || n.find_first_of("/\\") != std::string_view::npos;
}

enum class Outcome {
    path,
    failed,
    refused,
};

Outcome too_long(const char *client, const char *image_file)
{
    logmsgf(CB_LOG_ERROR, context, "image path too long: client %s image_file_name %s", client,
            image_file);
    return Outcome::refused;
}

Outcome build_flat(const char *client, const char *image_file)
{
    const char *dir = client_dir(client);
    if (dir == nullptr ||
        Zp_snprintf(image_path, sizeof image_path, "%s%s%s", dir, "/", image_file) < 0)
        return too_long(client, image_file);
    return Outcome::path;
}

Outcome build_in_timestamp_dir(const char *client, const char *image_file)
{
    KvHeapText copy(strdup(image_file));
    if (copy == nullptr)
        return Outcome::failed;
    KvImageName parsed;
    KvNameParse rc = std::strlen(copy.get()) < KV_IMAGE_NAME_MIN
                         ? KvNameParse::invalid
                         : kv_parse_image_name(copy.get(), &parsed);
    if (rc == KvNameParse::no_underscore)
        return Outcome::failed;
    if (rc != KvNameParse::ok) {
        logmsgf(CB_LOG_ERROR, context, "invalid image_file_name: %s", image_file);
        return Outcome::failed;
    }
    // A shorter timestamp field stays whole.
    if (strnlen(parsed.timestamp, timestamp_dir_digits) == timestamp_dir_digits)
        parsed.timestamp[timestamp_dir_digits] = '\0';

    const char *dir = client_dir(client);
    if (dir == nullptr || Zp_snprintf(image_path, sizeof image_path, "%s%s%s000000%s%s", dir, "/",
                                      parsed.timestamp, "/", image_file) < 0)
        return too_long(client, image_file);
    return Outcome::path;
}

Outcome build_image_path(const char *client, const char *image_file)
{
    int structure = g_IDIRSTRUCT.load(std::memory_order_relaxed);
    if (structure != 1 && structure != 2) {
        logmsgf(CB_LOG_ERROR, context, "unsupported image directory structure: %d", structure);
        return Outcome::failed;
    }
    if (leaves_its_directory(client)) {
        logmsgf(CB_LOG_ERROR, context, "refused client name %s", client);
        return Outcome::refused;
    }
    if (leaves_its_directory(image_file)) {
        logmsgf(CB_LOG_ERROR, context, "refused image_file_name %s", image_file);
        return Outcome::refused;
    }
    if (strnlen(image_file, KV_IMAGE_NAME_MAX + 1) > KV_IMAGE_NAME_MAX)
        return too_long(client, image_file);
    return structure == 1 ? build_flat(client, image_file)
                          : build_in_timestamp_dir(client, image_file);
}

} // namespace

char *client_dir(const char *client)
{
    if (last_client[0] != '\0' && std::strcmp(client, last_client) == 0)
        return client_path;
    if (Zp_snprintf(last_client, sizeof last_client, "%s", client) < 0)
        last_client[0] = '\0';
    if (Zp_snprintf(client_path, sizeof client_path, "%s%s%s", kv_path::images_dir, "/", client) <
        0) {
        last_client[0] = '\0';
        return nullptr;
    }
    return client_path;
}

char *kv_cat_image_path(const char *client, const char *image_file, int *refused)
{
    char *result = nullptr;
    Outcome outcome = Outcome::failed;
    if (client != nullptr && client[0] != '\0' && image_file != nullptr && image_file[0] != '\0') {
        outcome = build_image_path(client, image_file);
        // Also over the cut text of a path that did not fit.
        if (outcome != Outcome::path)
            Zp_snprintf(image_path, sizeof image_path, "%s", failure_text);
        result = image_path;
    }
    if (refused != nullptr)
        *refused = outcome == Outcome::refused ? 1 : 0;
    return result;
}

char *cat_image_path(const char *client, const char *image_file)
{
    return kv_cat_image_path(client, image_file, nullptr);
}
