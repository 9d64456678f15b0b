// A growable byte buffer with a zero byte after its contents, so text in
// it can be used as a C string. Plain C library.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace support {

struct Bytes {
    uint8_t *data = nullptr; // malloc'd, always followed by one zero byte
    size_t len = 0;
    size_t cap = 0;
};

// Appends n bytes to b, growing it; false when out of memory.
bool bytes_append(Bytes &b, const uint8_t *data, size_t n);

} // namespace support
