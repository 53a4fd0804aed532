/* The C host's entry points, for the test that drives them. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* lock_file_by_path and, when it locked, unlock_image: 1 when locked, 0
 * when not; *err is errno after the call. */
int host_lock_file(const char *path, int lock_type, int attempts, int delay_seconds, int *err);
/* db_getImgBackupList (with a null list pointer when `null_list`) and its
 * release: 1 listed, 0 refused with the list head still null, -1 broken. */
int host_image_list(const char *client, const char *image, int null_list, int *status);
/* db_lockNCheckLargeDotf and its release: 1 locked, 0 refused. */
int host_large_check(const char *client, const char *image, int *status);
/* Every export given null where the header promises an answer: 0, or a
 * bit per broken promise. */
int host_null_arguments(void);

#ifdef __cplusplus
}
#endif
