// Access to a raw-flash MTD partition found by name in /proc/mtd.
//
// Every call scans the partition table afresh and keeps no state. Failures
// are reported on stderr where they are detected, and the call returns -1
// (mtd_size: 0, silently).
#pragma once

#include <stdint.h>

// Opens the MTD character device of the first partition whose /proc/mtd
// line contains name, with open(2) flags; the caller closes it.
int32_t mtd_open(const char *name, int flags);

// Size in bytes of the first partition whose line contains name; 0 when it
// is not listed or the table can not be read.
uint32_t mtd_size(const char *name);

// Reads length bytes at offset into buf; returns the count read.
int32_t flash_read(const char *name, uint8_t *buf, uint32_t offset, uint32_t length);

// Writes length bytes of buf at offset, erase block by erase block; returns
// the count of the last block written (0 for length 0).
int32_t flash_write(const char *name, const uint8_t *buf, uint32_t offset, uint32_t length);
