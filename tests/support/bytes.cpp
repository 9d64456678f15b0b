/*
 * Appends by growing the allocation in doublings and then rewriting the zero byte after the
 * contents.
 */
#include "bytes.h"

#include <stdlib.h>
#include <string.h>

namespace support {

bool bytes_append(Bytes &b, const uint8_t *data, size_t n) {
    if (b.len + n + 1 > b.cap) {
        size_t cap = b.cap ? b.cap : 64;
        while (cap < b.len + n + 1)
            cap *= 2;
        // The old pointer stays in b until realloc succeeds, so a failure leaves the contents
        // intact.
        uint8_t *p = static_cast<uint8_t *>(realloc(b.data, cap));
        if (!p)
            return false;
        b.data = p;
        b.cap = cap;
    }
    if (n)
        memcpy(b.data + b.len, data, n);
    b.len += n;
    b.data[b.len] = 0;
    return true;
}

} // namespace support
