// Access to a raw-flash MTD partition found by name in /proc/mtd.
//
// Every call scans the partition table afresh and keeps no state. Failures
// are reported on stderr where they are detected, and the call returns -1
// (mtd_size: 0, silently). Readers and writers hold the partition's locks
// from open to close (flash.cpp tells which, and why). What a write does to
// the flash, and in which order, is the write plan's (write_plan.h); what a
// power cut or a failure leaves, the man page's (doc/mtdtext.8).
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

// Writes length bytes of buf at offset, as the write plan lays out.
// Returns the erase size (0 for length 0).
int32_t flash_write(const char *name, const uint8_t *buf, uint32_t offset, uint32_t length);
