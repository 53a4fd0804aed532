#include "zovodeviv_int.h"
