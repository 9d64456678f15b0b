/*
 * Rewinds the descriptor, then keeps reading until the buffer holds the requested size.
 */
#include "device_io.h"

#include <unistd.h>

namespace support {

bool read_all(int fd, uint8_t *buf, uint32_t size) {
    if (lseek(fd, 0, SEEK_SET) != 0)
        return false;
    uint32_t got = 0;
    while (got < size) {
        // A short read just advances got and the loop asks for the rest.
        const ssize_t n = read(fd, buf + got, size - got);
        if (n <= 0)
            return false;
        got += static_cast<uint32_t>(n);
    }
    return true;
}

} // namespace support
