// Sizes and offsets as people write them: mtdtext-image's options, and the
// stand-in's settings and the case table in the tests. Plain C library.
#pragma once

#include <stdint.h>

namespace mtdtext {

// Decimal or 0x hex, then an optional k/K (x1024), m/M (x1048576) or g/G
// (x1073741824) suffix, and nothing else: no sign, no blanks. False for
// anything else and for values past 64 bits, the suffix included.
// [s, end) is the text.
bool parse_number(const char *s, const char *end, uint64_t *v);

// The same for a zero-terminated text; false for nullptr.
bool parse_number(const char *s, uint64_t *v);

} // namespace mtdtext
