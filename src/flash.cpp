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

#include "digits.h"
#include "holders.h"
#include "mtd_table.h"
#include "record.h"
#include "say.h"
#include "write_plan.h"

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

// What the reads and the write steps need to know of the device.
struct Device {
    int fd;
    mtd_info_user info;
    bool nand; // reads carry ECC; the driver counts failures
    Chip chip;
};

bool device_info(int fd, Device &dev) {
    if (ioctl(fd, MEMGETINFO, &dev.info) != 0) {
        say("Could not get mtd device info\n");
        return false;
    }
    dev.fd = fd;
    dev.nand = type_is_nand(dev.info.type);
    return true;
}

// The block arithmetic needs powers of two, and whole pages in a block;
// anything else from a driver would loop forever or touch the wrong range.
bool geometry_sane(Device &dev) {
    const mtd_info_user &i = dev.info;
    if (chip_from_info(i.type, i.flags, i.erasesize, i.writesize, &dev.chip))
        return true;
    say("Could not get mtd device info\n");
    return false;
}

bool length_fits(uint32_t length, const Device &dev) {
    if (length <= dev.info.size)
        return true;
    char asked[digits_max], room[digits_max];
    put_digits(asked, length);
    put_digits(room, dev.info.size);
    say(too_many_bytes_head, asked, too_many_bytes_than, room, too_many_bytes_tail, "\n");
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

// A short write would leave the rest of the span unprogrammed: a failure.
bool write_exact(const Device &dev, uint32_t at, const uint8_t *bytes, uint32_t length) {
    return seek_to(dev.fd, at) && write(dev.fd, bytes, length) == static_cast<ssize_t>(length);
}

// A driver without the request (NOR, an old kernel) has no bad blocks.
bool block_bad(const Device &dev, uint32_t start) {
    int64_t at = start;
    return ioctl(dev.fd, MEMGETBADBLOCK, &at) > 0;
}

bool block_erase(const Device &dev, uint32_t start) {
    erase_info_user erase = {start, dev.chip.erasesize};
    return ioctl(dev.fd, MEMERASE, &erase) >= 0;
}

// The buffers of one write: for each block the write touches, its view,
// its old bytes (also the room for read-backs) and, where the data covers
// the block only in part, the block as it must be.
struct Blocks {
    uint32_t count;
    uint32_t first; // partition offset of the first block
    BlockView *views;
    Step *steps;
};

// Reads what the plan asks for into the views.
void do_reads(const Device &dev, Blocks &blk, uint32_t n) {
    const uint32_t size = dev.chip.erasesize;
    for (uint32_t i = 0; i < n; ++i) {
        const Step &s = blk.steps[i];
        BlockView &v = blk.views[s.block];
        const uint32_t start = blk.first + s.block * size;
        view_read(v, s,
                  read_exact(dev, start + s.span.from, read_room(v, s), s.span.to - s.span.from));
    }
}

bool do_step(const Device &dev, Blocks &blk, const Step &s) {
    uint8_t *room = blk.views[s.block].old;
    const uint32_t start = blk.first + s.block * dev.chip.erasesize;
    const uint32_t n = s.span.to - s.span.from;
    switch (s.action) {
    case Action::read:
        return true;
    case Action::check_bad:
        if (!block_bad(dev, start))
            return true;
        say("Erasing mtd failed\n");
        return false;
    case Action::erase:
        if (block_erase(dev, start))
            return true;
        say("Erasing mtd failed\n");
        return false;
    case Action::program:
        if (write_exact(dev, start + s.span.from, fill_bytes(blk.views, s, room), n))
            return true;
        say("Writing to mtd failed\n");
        return false;
    case Action::verify:
        // A chip that ignores the commands (block protection, wear)
        // reports success all the same; only reading back tells.
        if (read_exact(dev, start + s.span.from, room + s.span.from, n) &&
            fill_matches(blk.views, s, room))
            return true;
        say("Verifying mtd failed\n");
        return false;
    }
    return false;
}

// flash_read once the device is open.
int32_t partition_read(const Device &dev, uint8_t *buf, uint32_t offset, uint32_t length) {
    if (!length_fits(length, dev))
        return -1;
    ssize_t got;
    const ReadResult r = device_read(dev, offset, buf, length, &got);
    if (r == ReadResult::failed) {
        say("Reading from mtd failed\n");
        return -1;
    }
    return r == ReadResult::bad_ecc ? flash_read_ecc_failed : static_cast<int32_t>(got);
}

// flash_write once the device is open.
int32_t partition_write(Device &dev, const uint8_t *buf, uint32_t offset, uint32_t length) {
    if (!geometry_sane(dev) || !length_fits(length, dev))
        return -1;
    if (length == 0)
        return 0;

    const uint32_t size = dev.chip.erasesize;
    const uint32_t mask = size - 1;
    if (length - 1 > UINT32_MAX - offset) {
        say("Writing to mtd failed\n");
        return -1;
    }
    Blocks blk;
    blk.first = offset & ~mask;
    const uint32_t last = (offset + (length - 1)) & ~mask;
    blk.count = (last - blk.first) / size + 1;

    // One allocation for the call: the views and steps, the old bytes of
    // every block, and the merged first and last blocks where the data
    // covers them in part (one block, the first and the last, for a record
    // within block 0).
    const uint32_t head = offset - blk.first, end = offset + (length - 1) - last + 1;
    const uint32_t merges = blk.count == 1 ? head != 0 || end != size : (head != 0) + (end != size);
    const size_t views_size = blk.count * sizeof(BlockView);
    const size_t steps_size = plan_capacity(blk.count) * sizeof(Step);
    const size_t blocks = blk.count + merges;
    const bool fits =
        blk.count < (1u << 24) && blocks <= (SIZE_MAX - views_size - steps_size) / size;
    Buffer room(fits ? views_size + steps_size + blocks * size : SIZE_MAX);
    if (!room) {
        say("Not enough memory\n");
        return -1;
    }
    blk.views = reinterpret_cast<BlockView *>(room.data());
    blk.steps = reinterpret_cast<Step *>(room.data() + views_size);
    uint8_t *old = room.data() + views_size + steps_size;
    uint8_t *merged = old + static_cast<size_t>(blk.count) * size;

    for (uint32_t b = 0; b < blk.count; ++b) {
        const uint32_t start = blk.first + b * size;
        const uint32_t from = b == 0 ? offset - start : 0;
        const uint32_t to = b + 1 == blk.count ? offset + (length - 1) - start + 1 : size;
        blk.views[b] = view_init(dev.chip, {from, to}, buf + (start + from - offset),
                                 old + static_cast<size_t>(b) * size, merged);
        if (blk.views[b].merged)
            merged += size;
    }

    for (;;) {
        const Plan plan = write_plan(dev.chip, blk.views, blk.count, blk.steps);
        switch (plan.verdict) {
        case Verdict::reads:
            do_reads(dev, blk, plan.steps);
            continue;
        case Verdict::unreadable:
            say("Reading from mtd failed\n");
            return -1;
        case Verdict::change:
            for (uint32_t i = 0; i < plan.steps; ++i)
                if (!do_step(dev, blk, blk.steps[i]))
                    return -1;
            return static_cast<int32_t>(size);
        case Verdict::unchanged:
            return static_cast<int32_t>(size);
        }
    }
}

// The device node of the first partition whose /proc/mtd line contains
// name, opened with flags; *index is the partition's number.
int device_open(const char *name, int flags, int *index) {
    int err;
    {
        Fd fd(open(table_path, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            err = errno;
        } else {
            TableFile table(fd.get());
            TableLine line;
            for (;;) {
                const LineRead got = table_line_read(table, line);
                if (got == LineRead::no_memory) {
                    err = ENOMEM;
                    break;
                }
                if (got == LineRead::end) {
                    // Read to the end and the partition is not there.
                    err = table.error ? table.error : ENODEV;
                    break;
                }
                if (!strstr(line.text, name) || !table_line_index(line.text, index))
                    continue;
                char path[32];
                put_numbered(path, sizeof path, "/dev/mtd#", *index);
                const int dev = open(path, flags);
                if (dev >= 0)
                    return dev;
                put_numbered(path, sizeof path, "/dev/mtd/#", *index);
                return open(path, flags);
            }
        }
    }
    say("Could not open mtd device, ", strerror(err), "\n");
    return -1;
}

// The partition's locks: first the device node's, which every run on the
// node meets, also one that sees no /sys or may not open the entry; then,
// where it opens, the sysfs entry's, the same file whichever node, chroot
// or container reached it. Always in this order, so no two runs wait for
// each other in a circle.
// Returns the entry's descriptor to keep until the device is closed, or -1.
int partition_lock(int index, int device, int how) {
    device_lock(device, how);
    char path[40];
    put_numbered(path, sizeof path, "/sys/class/mtd/mtd#/dev", index);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        device_lock(fd, how);
    return fd;
}

// Opens the partition with flags, takes its locks (how: LOCK_SH or
// LOCK_EX), fetches the device information and hands the device to work;
// closes the device, then the lock, on every path. Returns work's result,
// or -1 when the device could not be had.
template <typename Work> int32_t with_partition(const char *name, int flags, int how, Work work) {
    int index;
    const int fd = device_open(name, flags, &index);
    if (fd < 0) {
        say("Could not open mtd device\n");
        return -1;
    }
    // Declared first, so the lock goes after the device is closed.
    Fd lock(partition_lock(index, fd, how));
    Fd owner(fd);
    Device dev;
    if (!device_info(fd, dev))
        return -1;
    return work(dev);
}

} // namespace

int32_t mtd_open(const char *name, int flags) {
    int index;
    return device_open(name, flags, &index);
}

uint32_t mtd_size(const char *name) {
    Fd fd(open(table_path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return 0;
    TableFile table(fd.get());
    TableLine line;
    while (table_line_read(table, line) == LineRead::line) {
        uint32_t size;
        if (strstr(line.text, name) && table_line_size(line.text, &size))
            return size;
    }
    return 0;
}

int32_t flash_read(const char *name, uint8_t *buf, uint32_t offset, uint32_t length) {
    return with_partition(name, O_RDONLY, LOCK_SH,
                          [&](Device &dev) { return partition_read(dev, buf, offset, length); });
}

int32_t flash_write(const char *name, const uint8_t *buf, uint32_t offset, uint32_t length) {
    return with_partition(name, O_RDWR | O_SYNC, LOCK_EX,
                          [&](Device &dev) { return partition_write(dev, buf, offset, length); });
}
