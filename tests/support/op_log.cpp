/*
 * Parses both lines into device, offset, length and result, then requires equal devices, two
 * complete reads and the wanted byte range inside the one got.
 */
#include "op_log.h"

#include <stdio.h>
#include <string.h>

namespace support {

bool read_covers(const char *got, const char *want) {
    char gdev[16], wdev[16];
    unsigned long gat, glen, gres, wat, wlen, wres;
    if (sscanf(got, "read %15s %lu %lu = %lu", gdev, &gat, &glen, &gres) != 4 ||
        sscanf(want, "read %15s %lu %lu = %lu", wdev, &wat, &wlen, &wres) != 4)
        return false;
    return !strcmp(gdev, wdev) && gres == glen && wres == wlen && gat <= wat &&
           wat + wlen <= gat + glen;
}

} // namespace support
