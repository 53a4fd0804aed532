// The image directory structure and the paths of image files.
#include "zovodeviv_int.h"

#include <cerrno>

std::atomic<int> g_IDIRSTRUCT{2};

// The structure file is opened for update although it is only read: an
// installation where the catalog's owner cannot write it keeps the value in
// force.
int kv_read_image_dir_id(int *id)
{
    KvStreamGuard file(std::fopen(kv_path::idirstruct_file, "r+"));
    if (file.get() == nullptr)
        return errno != 0 ? errno : ENOENT;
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
