#include <cstdio>
#include <zovodeviv.h>

int main()
{
    set_zirazerurk_verbose(1);
    // Both C++-linkage entries resolve and refuse a null handle.
    bool ok = db_Imglock(nullptr, CATIMG_LOCK_READ, 0, 1, 0) == CATBK_ERR_INVALID &&
              db_ImgUnlock(nullptr, 0) == CATBK_ERR_INVALID && db_endBackup(nullptr) == 0;
    std::printf("c++: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
