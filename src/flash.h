// Access to a raw-flash MTD partition found by name in /proc/mtd.
//
// Every call scans the partition table afresh and keeps no state. Failures
// are reported on stderr where they are detected, and the call returns -1
// (mtd_size: 0, silently). Readers hold a shared lock on the device node and
// on the partition's sysfs entry where it opens, writers exclusive ones, from
// open to close, so a reader never sees a block half rewritten and two
// writers never merge over each other.
#pragma once

#include <stdint.h>

// Opens the MTD character device of the first partition whose /proc/mtd
// line contains name, with open(2) flags; the caller closes it.
int32_t mtd_open(const char *name, int flags);

// Size in bytes of the first partition whose line contains name; 0 when it
// is not listed or the table can not be read.
uint32_t mtd_size(const char *name);

// flash_read's result when every byte arrived but the NAND driver counted
// an uncorrectable ECC error in them: some of the bytes are wrong. Nothing
// is printed; the caller decides whether the bytes it needs are affected
// (a smaller read of just those tells).
constexpr int32_t flash_read_ecc_failed = -2;

// Reads length bytes at offset into buf; returns the count read.
int32_t flash_read(const char *name, uint8_t *buf, uint32_t offset, uint32_t length);

// Writes length bytes of buf at offset, erase block by erase block. A block
// that already holds the bytes is left alone; bit-writeable flash (NOR, RAM)
// whose new bytes only clear bits is programmed without an erase; anything
// programmed is read back. Returns the erase size (0 for length 0).
int32_t flash_write(const char *name, const uint8_t *buf, uint32_t offset, uint32_t length);
