// Unsigned numbers as text: the record's length field, the device paths and
// the "Too many bytes" line. Done here rather than with snprintf because these
// are all the tool formats, and a static link without printf leaves out its
// floating-point formatting (FPU code or soft-float routines on the device).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mtdtext {

// 4294967295 and its terminating zero.
constexpr size_t digits_max = 11;

enum class Base : uint32_t { decimal = 10, hex = 16 };

// Writes value (hex in lower case, no prefix, no leading zeros) and a zero
// at out, which has room for digits_max bytes; returns the end (the zero).
char *put_digits(char *out, uint32_t value, Base base = Base::decimal);

// A path with a partition number: pattern with its '#' replaced by n in
// decimal, signed as the table's scan read it (/dev/mtd# and 2 give
// /dev/mtd2, and -2 gives /dev/mtd-2), into out of cap bytes, always
// zero-terminated. False (and out cut short) when it does not fit.
bool put_numbered(char *out, size_t cap, const char *pattern, int32_t n);

} // namespace mtdtext
