// Texts for the catalog library's status codes.
#include "kravnbase.h"

#include <string.h>

// Maps a status number to a string literal, which callers must neither free nor modify; a number
// without a case, negative ones included, gets the default text.
extern "C" const char *getECmsg(int status)
{
    switch (status) {
    case 0: return "success";
    case 10: return "memory allocation failed";
    case 11: return "lock, unlock or format call failed";
    case 12: return "file cannot be opened or created";
    case 26: return "invalid argument or file cannot be opened";
    case 227: return "file or directory does not exist";
    case 229: return "catstore list line names no file";
    default: return "unknown status";
    }
}
