// Scans over a block's bytes, a machine word at a time where the bytes are
// aligned alike: a block is up to a few MiB, and a byte at a time they were
// most of what a write costs. Places are indexes into p (or a and b); only
// bytes of [from, to) are read. tests/word_scan_test.cpp holds each against
// a byte-at-a-time reference.
#pragma once

#include <stdint.h>

namespace mtdtext {

// The first place of [from, to) where p is not 0xff, or to.
uint32_t first_not_erased(const uint8_t *p, uint32_t from, uint32_t to);

// One past the last place of [from, to) where p is not 0xff, or from.
uint32_t end_not_erased(const uint8_t *p, uint32_t from, uint32_t to);

// The first place of [from, to) where a and b differ, or to.
uint32_t first_differing(const uint8_t *a, const uint8_t *b, uint32_t from, uint32_t to);

// True when programming want over old at [from, to) only has to clear bits.
bool only_clears_bits(const uint8_t *old, const uint8_t *want, uint32_t from, uint32_t to);

} // namespace mtdtext
