#include "digits.h"

#include <string.h>

namespace mtdtext {

char *put_digits(char *out, uint32_t value, Base base) {
    const uint32_t b = static_cast<uint32_t>(base);
    char reversed[digits_max];
    size_t n = 0;
    do {
        reversed[n++] = "0123456789abcdef"[value % b];
        value /= b;
    } while (value != 0);
    while (n > 0)
        *out++ = reversed[--n];
    *out = '\0';
    return out;
}

bool put_numbered(char *out, size_t cap, const char *pattern, int32_t n) {
    if (cap == 0)
        return false;
    char signed_number[1 + digits_max] = {'-'};
    const uint32_t magnitude = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    const char *number = n < 0 ? signed_number : signed_number + 1;
    const size_t digits = static_cast<size_t>(put_digits(signed_number + 1, magnitude) - number);
    // Whole runs at a time: a character at a time this was a tenth of a -w
    // that changes nothing.
    size_t used = 0;
    bool fits = true;
    auto put = [&](const char *from, size_t len) {
        if (len > cap - 1 - used) {
            len = cap - 1 - used;
            fits = false;
        }
        memcpy(out + used, from, len);
        used += len;
    };
    for (const char *p = pattern;;) {
        const char *mark = strchr(p, '#');
        if (!mark) {
            put(p, strlen(p));
            break;
        }
        put(p, static_cast<size_t>(mark - p));
        put(number, digits);
        p = mark + 1;
    }
    out[used] = '\0';
    return fits;
}

} // namespace mtdtext
