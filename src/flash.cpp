// The flash module: finds a partition in /proc/mtd and reads or writes it
// through its MTD character device, erase block by erase block.

#include "flash.h"

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "holders.h"
#include "mtd_table.h"
#include "say.h"

using namespace mtdtext;

// The layout the MTD ioctls exchange with the kernel, on every target ABI.
static_assert(sizeof(mtd_info_user) == 32, "mtd_info_user is 32 bytes");
static_assert(offsetof(mtd_info_user, type) == 0, "");
static_assert(offsetof(mtd_info_user, flags) == 4, "");
static_assert(offsetof(mtd_info_user, size) == 8, "");
static_assert(offsetof(mtd_info_user, erasesize) == 12, "");
static_assert(offsetof(mtd_info_user, writesize) == 16, "");
static_assert(offsetof(mtd_info_user, oobsize) == 20, "");
static_assert(sizeof(erase_info_user) == 8, "erase_info_user is 8 bytes");
static_assert(offsetof(erase_info_user, start) == 0, "");
static_assert(offsetof(erase_info_user, length) == 4, "");

namespace {

constexpr const char table_path[] = "/proc/mtd";

// Room for "/dev/mtd/" and any int.
constexpr size_t node_path_size = 32;

void node_path(char *path, const char *dir, int index) {
    const size_t dir_len = strlen(dir);
    memcpy(path, dir, dir_len);
    char *p = path + dir_len;
    unsigned int v = static_cast<unsigned int>(index);
    if (index < 0) {
        *p++ = '-';
        v = 0u - v;
    }
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *p++ = digits[--n];
    *p = '\0';
}

bool mtd_info(int fd, mtd_info_user &info) {
    if (ioctl(fd, MEMGETINFO, &info) != 0) {
        say("Could not get mtd device info\n");
        return false;
    }
    return true;
}

bool length_fits(uint32_t length, const mtd_info_user &info) {
    if (length > info.size) {
        say("Too many bytes - ", Decimal(length), " > ", Decimal(info.size), " bytes\n");
        return false;
    }
    return true;
}

// A seek that did not land would send the next read or write to another
// place of the partition: that transfer counts as failed.
bool seek_to(int fd, uint32_t at) {
    return lseek(fd, at, SEEK_SET) == static_cast<off_t>(at);
}

bool block_erase(int fd, uint32_t start, uint32_t length) {
    erase_info_user erase = {start, length};
    if (ioctl(fd, MEMERASE, &erase) < 0) {
        say("Erasing mtd failed\n");
        return false;
    }
    return true;
}

// A short write would leave the rest of an erased block blank: a failure.
bool block_write(int fd, const uint8_t *data, uint32_t length, int32_t *result) {
    const ssize_t done = write(fd, data, length);
    if (done < 0 || static_cast<size_t>(done) != length) {
        say("Writing to mtd failed\n");
        return false;
    }
    *result = static_cast<int32_t>(done);
    return true;
}

// Read, overlay, erase and write back the block holding offset; n bytes of
// data land at offset's place in that block.
bool block_merge(int fd, uint32_t erasesize, uint32_t offset, const uint8_t *data, uint32_t n,
                 int32_t *result) {
    Buffer block(erasesize);
    if (!block) {
        say("Not enough memory\n");
        return false;
    }
    const uint32_t start = offset & ~(erasesize - 1);
    // Anything short of a whole block would be written back as stale bytes.
    const ssize_t got = seek_to(fd, start) ? read(fd, block.data(), erasesize) : -1;
    if (got < 0 || static_cast<size_t>(got) != erasesize) {
        say("Reading from mtd failed\n");
        return false;
    }
    memcpy(block.data() + (offset & (erasesize - 1)), data, n);
    // Back to the block start before the erase, so a failed seek costs
    // nothing.
    if (!seek_to(fd, start)) {
        say("Writing to mtd failed\n");
        return false;
    }
    if (!block_erase(fd, start, erasesize))
        return false;
    return block_write(fd, block.data(), erasesize, result);
}

} // namespace

int32_t mtd_open(const char *name, int flags) {
    int err;
    {
        Stream table(fopen(table_path, "r"));
        if (!table.get()) {
            err = errno;
        } else {
            TableLine line;
            for (;;) {
                const LineRead got = table_line_read(table.get(), line);
                if (got == LineRead::no_memory) {
                    err = ENOMEM;
                    break;
                }
                if (got == LineRead::end) {
                    // Read to the end and the partition is not there.
                    err = ferror(table.get()) ? errno : ENODEV;
                    break;
                }
                int index;
                if (!table_line_index(line.text, &index) || !strstr(line.text, name))
                    continue;
                char path[node_path_size];
                node_path(path, "/dev/mtd", index);
                const int fd = open(path, flags);
                if (fd >= 0)
                    return fd;
                node_path(path, "/dev/mtd/", index);
                return open(path, flags);
            }
        }
    }
    say("Could not open mtd device, ", strerror(err), "\n");
    return -1;
}

uint32_t mtd_size(const char *name) {
    Stream table(fopen(table_path, "r"));
    if (!table.get())
        return 0;
    TableLine line;
    while (table_line_read(table.get(), line) == LineRead::line) {
        uint32_t size;
        if (strstr(line.text, name) && table_line_size(line.text, &size))
            return size;
    }
    return 0;
}

int32_t flash_read(const char *name, uint8_t *buf, uint32_t offset, uint32_t length) {
    const int fd = mtd_open(name, O_RDONLY);
    if (fd < 0) {
        say("Could not open mtd device\n");
        return -1;
    }
    Fd dev(fd);
    mtd_info_user info;
    if (!mtd_info(fd, info) || !length_fits(length, info))
        return -1;
    const ssize_t got = seek_to(fd, offset) ? read(fd, buf, length) : -1;
    if (got < 0) {
        say("Reading from mtd failed\n");
        return -1;
    }
    return static_cast<int32_t>(got);
}

int32_t flash_write(const char *name, const uint8_t *buf, uint32_t offset, uint32_t length) {
    const int fd = mtd_open(name, O_RDWR | O_SYNC);
    if (fd < 0) {
        say("Could not open mtd device\n");
        return -1;
    }
    Fd dev(fd);
    mtd_info_user info;
    if (!mtd_info(fd, info))
        return -1;
    const uint32_t erasesize = info.erasesize;
    // The block arithmetic below needs a power of two; anything else from a
    // driver would loop forever or erase the wrong range.
    if (erasesize == 0 || (erasesize & (erasesize - 1)) != 0) {
        say("Could not get mtd device info\n");
        return -1;
    }
    if (!length_fits(length, info))
        return -1;

    int32_t result = 0;
    uint32_t at = offset;
    const uint8_t *from = buf;
    uint32_t left = length;
    while (left != 0) {
        const bool aligned = (at & (erasesize - 1)) == 0;
        if (aligned && (left & (erasesize - 1)) == 0) {
            // Whole blocks straight from the caller's buffer, no read.
            if (!seek_to(fd, at)) {
                say("Writing to mtd failed\n");
                return -1;
            }
            if (!block_erase(fd, at, erasesize) || !block_write(fd, from, erasesize, &result))
                return -1;
            from += erasesize;
            at += erasesize;
            left -= erasesize;
        } else {
            const uint32_t room = erasesize - (at & (erasesize - 1));
            const uint32_t n = left < room ? left : room;
            if (!block_merge(fd, erasesize, at, from, n, &result))
                return -1;
            from += n;
            at += n;
            left -= n;
        }
    }
    return result;
}
