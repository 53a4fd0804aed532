/* The public headers, alone and together (and twice), in strict C. */
/* clang-format off */
#include "zovodeviv.h"
#include "kravnbase.h"
#include "zovodeviv.h"
/* clang-format on */

int headertest_c(void);
int headertest_c(void)
{
    CatLock lock = {0, false, 0};
    db_bkup_session session;
    (void)session;
    return lock.unlink_on_close ? CATBK_ERR_INVALID : CATBK_OK;
}
