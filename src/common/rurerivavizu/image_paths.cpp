// The image directory structure and the paths of image files.
#include "zovodeviv_int.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

enum class Outcome {
    path,
    failed,
    refused,
};

// The catalog's path rule, each of its answers with this function's line.
Outcome build_image_path(const char *client, const char *image_file)
{
    int structure = g_IDIRSTRUCT.load(std::memory_order_relaxed);
    catalog::PathRule rc = catalog::check_image_names(client, image_file, structure);
    // Structure 2 parses a working copy of the name; without one there is
    // no path.
    KvHeapText copy;
    if (rc == catalog::PathRule::ok && catalog::uses_timestamp_dirs(structure)) {
        copy.reset(strdup(image_file));
        if (copy == nullptr)
            return Outcome::failed;
    }
    if (rc == catalog::PathRule::ok)
        rc = catalog::image_path(client, copy != nullptr ? copy.get() : image_file, structure,
                                 image_path, sizeof image_path);
    switch (rc) {
    case catalog::PathRule::ok: return Outcome::path;
    case catalog::PathRule::unsupported_structure:
        logmsgf(CB_LOG_ERROR, context, "unsupported image directory structure: %d", structure);
        return Outcome::failed;
    case catalog::PathRule::refused_client:
        logmsgf(CB_LOG_ERROR, context, "refused client name %s", client);
        return Outcome::refused;
    case catalog::PathRule::refused_image:
        logmsgf(CB_LOG_ERROR, context, "refused image_file_name %s", image_file);
        return Outcome::refused;
    case catalog::PathRule::too_long:
        logmsgf(CB_LOG_ERROR, context, "image path too long: client %s image_file_name %s", client,
                image_file);
        return Outcome::refused;
    case catalog::PathRule::no_underscore: return Outcome::failed;
    case catalog::PathRule::invalid_name: break;
    }
    logmsgf(CB_LOG_ERROR, context, "invalid image_file_name: %s", image_file);
    return Outcome::failed;
}

} // namespace

char *client_dir(const char *client)
{
    if (last_client[0] != '\0' && std::strcmp(client, last_client) == 0)
        return client_path;
    if (Zp_snprintf(last_client, sizeof last_client, "%s", client) < 0)
        last_client[0] = '\0';
    if (!catalog::client_dir_path(client, client_path, sizeof client_path)) {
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
