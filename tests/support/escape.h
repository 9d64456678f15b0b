// Bytes as a readable one-line excerpt: \n \t \\ \" and \xHH for the rest
// of the control and non-ASCII bytes. Plain C library.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace support {

// Writes the escaped form of data[0..len) into out (size bytes, always
// zero-terminated). Stops at a whole escape when out is full and ends the
// excerpt with "..." then. Returns the number of input bytes shown.
size_t escape_into(char *out, size_t size, const uint8_t *data, size_t len);

} // namespace support
