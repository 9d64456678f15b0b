#include "number.h"

#include <string.h>

namespace mtdtext {

bool parse_number(const char *s, const char *end, uint64_t *v) {
    unsigned base = 10;
    if (end - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    const char *digits = s;
    uint64_t n = 0;
    for (; s < end; ++s) {
        unsigned d;
        if (*s >= '0' && *s <= '9')
            d = static_cast<unsigned>(*s - '0');
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            d = static_cast<unsigned>(*s - 'a' + 10);
        else if (base == 16 && *s >= 'A' && *s <= 'F')
            d = static_cast<unsigned>(*s - 'A' + 10);
        else
            break;
        // Checked without 64-bit divisions or shifts by a variable: the
        // device's libgcc helpers for them are hard-float objects.
        if (base == 16 ? n > (UINT64_MAX >> 4)
                       : n > UINT64_MAX / 10 || (n == UINT64_MAX / 10 && d > UINT64_MAX % 10))
            return false;
        n = n * base + d;
    }
    if (s == digits)
        return false;
    uint64_t mult = 1, limit = UINT64_MAX;
    if (s < end) {
        if (end - s != 1)
            return false;
        if (*s == 'k' || *s == 'K') {
            mult = 1024;
            limit = UINT64_MAX >> 10;
        } else if (*s == 'm' || *s == 'M') {
            mult = 1024 * 1024;
            limit = UINT64_MAX >> 20;
        } else if (*s == 'g' || *s == 'G') {
            mult = 1024 * 1024 * 1024;
            limit = UINT64_MAX >> 30;
        } else {
            return false;
        }
    }
    if (n > limit)
        return false;
    *v = n * mult;
    return true;
}

bool parse_number(const char *s, uint64_t *v) {
    return s && parse_number(s, s + strlen(s), v);
}

} // namespace mtdtext
