/*
 * Builds the text form of one input byte at a time in a small buffer and copies it out whole,
 * which is why a cut cannot split an escape.
 */
#include "escape.h"

#include <stdio.h>
#include <string.h>

namespace support {

size_t escape_into(char *out, size_t size, const uint8_t *data, size_t len) {
    if (size == 0)
        return 0;
    // Room for "..." and the zero at the end.
    const size_t limit = size > 4 ? size - 4 : 0;
    size_t n = 0;
    size_t i = 0;
    for (; i < len; ++i) {
        // The longest form is \xHH: four characters and the zero.
        char one[5];
        const uint8_t c = data[i];
        switch (c) {
        case '\n':
            strcpy(one, "\\n");
            break;
        case '\t':
            strcpy(one, "\\t");
            break;
        case '\\':
            strcpy(one, "\\\\");
            break;
        case '"':
            strcpy(one, "\\\"");
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                snprintf(one, sizeof one, "\\x%02x", c);
            } else {
                one[0] = static_cast<char>(c);
                one[1] = '\0';
            }
        }
        const size_t m = strlen(one);
        // With size 9 the limit is 5, so a sixth plain byte stops the loop; "..." then brings n to
        // 8 and out[8] takes the zero.
        if (n + m > limit)
            break;
        memcpy(out + n, one, m);
        n += m;
    }
    if (i < len && size > 4) {
        memcpy(out + n, "...", 3);
        n += 3;
    }
    out[n < size ? n : size - 1] = '\0';
    return i;
}

} // namespace support
