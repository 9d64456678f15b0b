#include "digits.h"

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

bool put_numbered(char *out, size_t cap, const char *pattern, uint32_t n) {
    char number[digits_max];
    put_digits(number, n);
    size_t used = 0;
    bool fits = true;
    auto put = [&](char c) {
        if (used + 1 < cap)
            out[used++] = c;
        else
            fits = false;
    };
    for (const char *p = pattern; *p; ++p) {
        if (*p != '#')
            put(*p);
        else
            for (const char *d = number; *d; ++d)
                put(*d);
    }
    out[used] = '\0';
    return fits;
}

} // namespace mtdtext
