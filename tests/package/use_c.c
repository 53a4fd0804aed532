/* A strict-C host that uses only the catalog library's own functions. */
#include <stdio.h>
#include <zovodeviv.h>

int main(void)
{
    int ts = 0;
    int ok = is_an_image_file("pol_1234567890_FULL.f", &ts) == 1 && ts == 1234567890 &&
             is_timestamp_dir("1234000000") == 1 && is_streams_file("STREAMS") == 1;
    if (!ok) {
        printf("c: FAILED\n");
        return 1;
    }
    printf("c: ok %d.%d.%d\n", ZOVODEVIV_VERSION_MAJOR, ZOVODEVIV_VERSION_MINOR,
           ZOVODEVIV_VERSION_PATCH);
    return 0;
}
