// Whole reads of a device node, for the programs that check the flash
// directly (the VM runner, the stress test). Plain C library.
#pragma once

#include <stdint.h>

namespace support {

// Reads size bytes from offset 0 of fd, however many read(2) calls it
// takes; false on an error or an early end.
bool read_all(int fd, uint8_t *buf, uint32_t size);

} // namespace support
