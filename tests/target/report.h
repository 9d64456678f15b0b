// What the target runner prints for each case on the VM console, and what
// the host side reads back. Lines start with "@@ " so kernel messages on the
// same console are passed over.
//
//   @@ BOOT layout phase
//   @@ CASE index
//   @@ STATUS exit-status signal
//   @@ ERR length hash escaped-bytes-or-"-"    (stderr; text only when short,
//                                              escaped as support/escape.h
//                                              does, "" when empty)
//   @@ OUT length hash escaped-bytes-or-"-"    (stdout)
//   @@ PART name hash                          (writable partition, after)
//   @@ DIFF name offset got-hex want-hex       (writable partition: first 16
//                                              bytes from its first difference)
//   @@ RO name same|changed                    (read-only partition vs. boot)
//   @@ END index
//   @@ FATAL why
//   @@ DONE count
//
// The stress boot prints, for each mode of the stress program:
//
//   @@ STRESS line                             (each line the stress program printed)
//   @@ STRESS-EXIT MODE exit-status signal     (MODE: one-node, two-nodes, half-no-sysfs, ...)
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace report {

// Stderr longer than this is reported by length and hash alone: the serial
// console is slow.
constexpr size_t text_max = 1024;

// FNV-1a, 64 bits.
inline uint64_t hash(const uint8_t *p, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

} // namespace report
