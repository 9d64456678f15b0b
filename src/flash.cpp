// The flash module: finds a partition in /proc/mtd and reads or writes it
// through its MTD character device, erase block by erase block.

#include "flash.h"

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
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

// Waits for the lock; held until the descriptor is closed. A system that
// refuses locks for another reason (no lock support) is used without one.
void device_lock(int fd, int how) {
    while (flock(fd, how) != 0 && errno == EINTR) {
    }
}

// What the block steps need to know of the device.
struct Device {
    int fd;
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize; // 1 on NOR and RAM, a page on NAND
    uint32_t unit;      // what a program span is aligned to
    bool bit_writeable; // programming can clear bits of programmed bytes
    bool nand;          // reads carry ECC; the driver counts failures
};

// NOR drivers program whole bus words and fill the rest of a partial word
// with 0xff: real NOR keeps those bytes, but flash (or an emulator) that
// overwrites instead of ANDing loses them. Spans on bit-writeable flash
// therefore cover whole words of up to this many bytes; programming a byte
// with the value it holds changes nothing.
constexpr uint32_t bus_word_max = 8;

bool power_of_two(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

bool device_info(int fd, Device &dev) {
    mtd_info_user info;
    if (ioctl(fd, MEMGETINFO, &info) != 0) {
        say("Could not get mtd device info\n");
        return false;
    }
    dev.fd = fd;
    dev.size = info.size;
    dev.erasesize = info.erasesize;
    dev.writesize = info.writesize ? info.writesize : 1;
    dev.bit_writeable = (info.flags & MTD_BIT_WRITEABLE) != 0;
    dev.nand = info.type == MTD_NANDFLASH || info.type == MTD_MLCNANDFLASH;
    return true;
}

// The block arithmetic needs powers of two, and whole pages in a block;
// anything else from a driver would loop forever or touch the wrong range.
// Sets the program unit.
bool geometry_sane(Device &dev) {
    if (!power_of_two(dev.erasesize) || !power_of_two(dev.writesize) ||
        dev.writesize > dev.erasesize) {
        say("Could not get mtd device info\n");
        return false;
    }
    dev.unit = dev.writesize;
    if (dev.bit_writeable && dev.unit < bus_word_max)
        dev.unit = bus_word_max < dev.erasesize ? bus_word_max : dev.erasesize;
    return true;
}

bool length_fits(uint32_t length, const Device &dev) {
    if (length <= dev.size)
        return true;
    char line[64];
    snprintf(line, sizeof line, "Too many bytes - %u > %u bytes\n", static_cast<unsigned>(length),
             static_cast<unsigned>(dev.size));
    say(line);
    return false;
}

// A seek that did not land would send the next read or write to another
// place of the partition: that transfer counts as failed.
bool seek_to(int fd, uint32_t at) {
    return lseek(fd, at, SEEK_SET) == static_cast<off_t>(at);
}

bool ecc_failures(int fd, uint32_t *failed) {
    mtd_ecc_stats stats;
    if (ioctl(fd, ECCGETSTATS, &stats) != 0)
        return false;
    *failed = stats.failed;
    return true;
}

enum class ReadResult { ok, failed, bad_ecc };

// Reads up to length bytes at `at`. On NAND the driver hands over a page
// it could not correct as if it were good; only its failure count, taken
// before and after, tells.
ReadResult device_read(const Device &dev, uint32_t at, uint8_t *buf, uint32_t length,
                       ssize_t *got) {
    uint32_t before = 0, after = 0;
    const bool counted = dev.nand && ecc_failures(dev.fd, &before);
    *got = seek_to(dev.fd, at) ? read(dev.fd, buf, length) : -1;
    if (*got < 0)
        return ReadResult::failed;
    // A count that can no longer be had vouches for nothing.
    if (counted && (!ecc_failures(dev.fd, &after) || after != before))
        return ReadResult::bad_ecc;
    return ReadResult::ok;
}

// All length bytes at `at`, with no ECC failure among them.
bool read_exact(const Device &dev, uint32_t at, uint8_t *buf, uint32_t length) {
    ssize_t got;
    return device_read(dev, at, buf, length, &got) == ReadResult::ok &&
           static_cast<size_t>(got) == length;
}

bool block_erase(const Device &dev, uint32_t start) {
    erase_info_user erase = {start, dev.erasesize};
    if (ioctl(dev.fd, MEMERASE, &erase) < 0) {
        say("Erasing mtd failed\n");
        return false;
    }
    return true;
}

// A byte range of a block, [from, to).
struct Span {
    uint32_t from;
    uint32_t to;
};

// A short write would leave the rest of the span unprogrammed: a failure.
bool program(const Device &dev, uint32_t start, const uint8_t *want, Span s, bool seek) {
    const uint32_t n = s.to - s.from;
    if ((seek && !seek_to(dev.fd, start + s.from)) ||
        write(dev.fd, want + s.from, n) != static_cast<ssize_t>(n)) {
        say("Writing to mtd failed\n");
        return false;
    }
    return true;
}

bool same_bytes(const uint8_t *a, const uint8_t *b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// True when programming want over have only has to clear bits.
bool only_clears_bits(const uint8_t *have, const uint8_t *want, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (want[i] & ~have[i])
            return false;
    return true;
}

uint32_t round_down(uint32_t v, uint32_t unit) {
    return v & ~(unit - 1);
}
uint32_t round_up(uint32_t v, uint32_t unit) {
    return (v + unit - 1) & ~(unit - 1);
}

// A chip that ignores the commands (block protection, wear) reports
// success all the same; only reading back tells. Compares the span s of the
// block with want, except for the part skip of it.
bool verify(const Device &dev, uint32_t start, const uint8_t *want, uint8_t *have, Span s,
            Span skip) {
    if (skip.to <= skip.from)
        skip = {s.to, s.to};
    const bool same = read_exact(dev, start + s.from, have + s.from, s.to - s.from) &&
                      same_bytes(have + s.from, want + s.from, skip.from - s.from) &&
                      same_bytes(have + skip.to, want + skip.to, s.to - skip.to);
    if (!same)
        say("Verifying mtd failed\n");
    return same;
}

// Brings the block at start to hold want, given its bytes have as read
// (have_known false when they could not be read). head is the place of the
// first byte of the caller's data in this block, or erasesize when it lies
// elsewhere. have is reused for the read-back.
bool block_put(const Device &dev, uint32_t start, const uint8_t *want, uint8_t *have,
               bool have_known, uint32_t head) {
    const uint32_t size = dev.erasesize;
    const uint32_t unit = dev.unit;
    if (have_known && same_bytes(have, want, size))
        return true;

    const bool erase = !(have_known && dev.bit_writeable && only_clears_bits(have, want, size));
    Span span;
    if (erase) {
        // Erased flash reads 0xff: program up to the last byte that is not.
        uint32_t end = size;
        while (end > 0 && want[end - 1] == 0xff)
            --end;
        span = {0, round_up(end, unit)};
    } else {
        uint32_t first = 0, last = size;
        while (have[first] == want[first])
            ++first;
        while (have[last - 1] == want[last - 1])
            --last;
        span = {round_down(first, unit), round_up(last, unit)};
    }

    // On bit-writeable flash the unit holding the first byte of the
    // caller's data goes last, once the rest is programmed and read back: a
    // power cut or a failure before then leaves that unit erased or as it
    // was. For the record, whose length field starts there, that means an
    // empty or the old text, never a new length over bytes not yet there.
    // NAND pages are programmed in order, in one go.
    Span last = {0, 0};
    if (dev.bit_writeable && head >= span.from && head < span.to && span.to - span.from > unit)
        last = {round_down(head, unit), round_down(head, unit) + unit};
    Span parts[2];
    int nparts = 0;
    if (last.to > last.from) {
        if (span.from < last.from)
            parts[nparts++] = {span.from, last.from};
        if (last.to < span.to)
            parts[nparts++] = {last.to, span.to};
    } else if (span.to > span.from) {
        parts[nparts++] = span;
    }

    // The seek goes before the erase, so that a failed seek costs nothing.
    if (nparts > 0 && !seek_to(dev.fd, start + parts[0].from)) {
        say("Writing to mtd failed\n");
        return false;
    }
    if (erase && !block_erase(dev, start))
        return false;
    for (int i = 0; i < nparts; ++i)
        if (!program(dev, start, want, parts[i], i > 0))
            return false;
    // After an erase the whole block changed.
    if (!verify(dev, start, want, have, erase ? Span{0, size} : span, last))
        return false;
    if (last.to > last.from &&
        (!program(dev, start, want, last, true) || !verify(dev, start, want, have, last, {0, 0})))
        return false;
    return true;
}

// One erase block's share of a write: n bytes of data at place k of the
// block at start. A block wholly replaced is taken from data; a partial one
// is merged over what the block holds, which must then be read.
bool block_step(const Device &dev, uint32_t start, uint32_t k, const uint8_t *data, uint32_t n,
                uint8_t *have, uint8_t *merged, uint32_t head) {
    const uint32_t size = dev.erasesize;
    const bool whole = k == 0 && n == size;
    // For a whole block the old bytes only save work: unreadable or bad,
    // they are erased and rewritten like any others.
    const bool known = read_exact(dev, start, have, size);
    if (whole)
        return block_put(dev, start, data, have, known, head);
    if (!known) {
        say("Reading from mtd failed\n");
        return false;
    }
    memcpy(merged, have, size);
    memcpy(merged + k, data, n);
    return block_put(dev, start, merged, have, true, head);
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
                char path[32];
                snprintf(path, sizeof path, "/dev/mtd%d", index);
                const int fd = open(path, flags);
                if (fd >= 0)
                    return fd;
                snprintf(path, sizeof path, "/dev/mtd/%d", index);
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
    Fd owner(fd);
    device_lock(fd, LOCK_SH);
    Device dev;
    if (!device_info(fd, dev) || !length_fits(length, dev))
        return -1;
    ssize_t got;
    const ReadResult r = device_read(dev, offset, buf, length, &got);
    if (r == ReadResult::failed) {
        say("Reading from mtd failed\n");
        return -1;
    }
    return r == ReadResult::bad_ecc ? flash_read_ecc_failed : static_cast<int32_t>(got);
}

int32_t flash_write(const char *name, const uint8_t *buf, uint32_t offset, uint32_t length) {
    const int fd = mtd_open(name, O_RDWR | O_SYNC);
    if (fd < 0) {
        say("Could not open mtd device\n");
        return -1;
    }
    Fd owner(fd);
    device_lock(fd, LOCK_EX);
    Device dev;
    if (!device_info(fd, dev) || !geometry_sane(dev) || !length_fits(length, dev))
        return -1;
    if (length == 0)
        return 0;

    // One allocation for the call: the block as read, and the block as it
    // must be when a step merges.
    const size_t size = dev.erasesize;
    Buffer blocks(size <= SIZE_MAX / 2 ? 2 * size : SIZE_MAX);
    if (!blocks) {
        say("Not enough memory\n");
        return -1;
    }
    uint8_t *const have = blocks.data();
    uint8_t *const merged = have + size;

    const uint32_t mask = dev.erasesize - 1;
    uint32_t at = offset;
    const uint8_t *from = buf;
    uint32_t left = length;
    while (left != 0) {
        const uint32_t start = at & ~mask;
        const uint32_t k = at & mask;
        const uint32_t n = left < dev.erasesize - k ? left : dev.erasesize - k;
        const uint32_t head = at == offset ? k : dev.erasesize;
        if (!block_step(dev, start, k, from, n, have, merged, head))
            return -1;
        from += n;
        at += n;
        left -= n;
    }
    return static_cast<int32_t>(dev.erasesize);
}
