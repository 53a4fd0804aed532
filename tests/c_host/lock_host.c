/* A host program written in C, as the library's hosts are: it sees only
 * the public header, its C linkage and its promises. */
#include "c_host.h"

#include "zovodeviv.h"

#include <errno.h>
#include <stddef.h>

int host_lock_file(const char *path, int lock_type, int attempts, int delay_seconds, int *err)
{
    /* Cleared first so that *err cannot show a value left by an earlier call. It is copied out
       right after the lock attempt, before unlock_image can change it. */
    errno = 0;
    CatLock *lock = lock_file_by_path(path, lock_type, attempts, delay_seconds, false);
    *err = errno;
    if (lock == NULL)
        return 0;
    unlock_image(lock);
    return 1;
}

int host_image_list(const char *client, const char *image, int null_list, int *status)
{
    backup_list *list = NULL;
    db_img_lock_handle *h = db_getImgBackupList(client, image, null_list ? NULL : &list, status);
    /* A refusal must also leave the caller's list head null, so a null handle with a list behind
       it counts as broken, as does a release that does not return CATBK_OK. */
    if (h == NULL)
        return list == NULL ? 0 : -1;
    return db_freeImgBackupList(h) == CATBK_OK ? 1 : -1;
}

int host_large_check(const char *client, const char *image, int *status)
{
    int large = 7;
    db_img_lock_handle *h = db_lockNCheckLargeDotf(client, image, status, &large);
    if (h == NULL)
        return 0;
    db_freeImgBackupList(h);
    return 1;
}

int host_null_arguments(void)
{
    /* Starts at a value that is not CATBK_ERR_INVALID, so the code must come from the call. */
    int status = -1;
    /* A marker: is_an_image_file must leave it at 5 when it answers 0. */
    int ts = 5;
    int failures = 0;
    if (db_OpenImgWithLockByPath(NULL, CATIMG_LOCK_READ, 0, &status) != NULL ||
        status != CATBK_ERR_INVALID)
        failures |= 1;
    if (db_CloseImgUnlock(NULL) != CATBK_ERR_INVALID)
        failures |= 2;
    if (db_freeImgBackupList(NULL) != CATBK_OK)
        failures |= 4;
    errno = 0;
    if (lock_file_by_path(NULL, CATIMG_LOCK_WRITE, 1, 0, false) != NULL || errno != EINVAL)
        failures |= 8;
    if (lock_image_by_dotf(NULL, CATIMG_LOCK_WRITE, 1, 0, false) != NULL)
        failures |= 16;
    /* Returns nothing to check; coming back from the call is the whole test. */
    unlock_image(NULL);
    if (db_endBackup(NULL) != CATBK_OK)
        failures |= 32;
    if (is_an_image_file(NULL, &ts) != 0 || ts != 5 || is_streams_file(NULL) != 0 ||
        is_timestamp_dir(NULL) != 0)
        failures |= 64;
    /* Reset because the first check left CATBK_ERR_INVALID here, which would hide a db_startBackup
       that writes no status. */
    status = -1;
    if (db_startBackup(NULL, "x", 0, "FULL", 0, NULL, NULL, &status) != NULL ||
        status != CATBK_ERR_INVALID)
        failures |= 128;
    return failures;
}
