// Sizes and counts as the stand-in settings and the case table write them.
// Plain C library.
#pragma once

#include <stdint.h>

namespace support {

// Decimal or 0x hex, then an optional k/K (x1024) or m/M (x1048576)
// suffix, and nothing else: no sign, no blanks. False for anything else
// and for values past 64 bits, the suffix included. [s, end) is the text.
bool parse_number(const char *s, const char *end, uint64_t *v);

// The same for a zero-terminated text; false for nullptr.
bool parse_number(const char *s, uint64_t *v);

} // namespace support
