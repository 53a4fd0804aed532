// The public headers, alone and together, in strict C++.
#include "kravnbase.h"
#include "zovodeviv.h"

int headertest_cpp();
int headertest_cpp()
{
    int (*lock)(CatLock *, int, int, int, int) = &db_Imglock;
    int (*unlock)(CatLock *, int) = &db_ImgUnlock;
    return lock != nullptr && unlock != nullptr ? CATBK_OK : CATBK_ERR_INVALID;
}
