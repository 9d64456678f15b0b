/*
 * Finds where flash bytes stop being 0xff, where two buffers part, and whether one can be
 * programmed over the other. The scans step by bytes to a word boundary, go on by whole words, and
 * let a byte loop finish the rest or pin down the place inside the word that stopped them.
 */
#include "word_scan.h"

#include <stdint.h>

namespace mtdtext {

namespace {

// may_alias lets byte buffers be read through this type without breaking the strict aliasing rule.
typedef unsigned long Word __attribute__((may_alias));
constexpr uint32_t word = sizeof(Word);
constexpr Word ones = ~Word(0);

bool aligned(const uint8_t *p) {
    return (reinterpret_cast<uintptr_t>(p) & (word - 1)) == 0;
}
const Word &word_at(const uint8_t *p) {
    return *reinterpret_cast<const Word *>(p);
}

// Whether a and b can be read a word at a time at the same places.
bool aligned_alike(const uint8_t *a, const uint8_t *b) {
    // Equal low address bits: with 8-byte words, addresses ending in 3 and 0xb XOR to 8, which the
    // mask 7 clears.
    return ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) & (word - 1)) == 0;
}

} // namespace

uint32_t first_not_erased(const uint8_t *p, uint32_t from, uint32_t to) {
    while (from < to && !aligned(p + from) && p[from] == 0xff)
        ++from;
    // Still unaligned here means the byte loop met a byte other than 0xff, so no word may be read.
    if (from < to && aligned(p + from)) {
        while (to - from >= word && word_at(p + from) == ones)
            from += word;
    }
    while (from < to && p[from] == 0xff)
        ++from;
    return from;
}

uint32_t end_not_erased(const uint8_t *p, uint32_t from, uint32_t to) {
    while (to > from && !aligned(p + to) && p[to - 1] == 0xff)
        --to;
    // The end is what gets aligned here, as words are read just below it; p[to] itself is never
    // read.
    if (to > from && aligned(p + to)) {
        // Four words a go: the end of a block's bytes is found from the
        // end of the block, as a rule over much 0xff.
        while (to - from >= 4 * word &&
               (word_at(p + to - word) & word_at(p + to - 2 * word) & word_at(p + to - 3 * word) &
                word_at(p + to - 4 * word)) == ones)
            to -= 4 * word;
        while (to - from >= word && word_at(p + to - word) == ones)
            to -= word;
    }
    while (to > from && p[to - 1] == 0xff)
        --to;
    return to;
}

uint32_t first_differing(const uint8_t *a, const uint8_t *b, uint32_t from, uint32_t to) {
    if (aligned_alike(a, b)) {
        while (from < to && !aligned(a + from) && a[from] == b[from])
            ++from;
        // Needs from <= to, since the unsigned difference would wrap.
        while (to - from >= word && aligned(a + from) && word_at(a + from) == word_at(b + from))
            from += word;
    }
    while (from < to && a[from] == b[from])
        ++from;
    return from;
}

bool only_clears_bits(const uint8_t *old, const uint8_t *want, uint32_t from, uint32_t to) {
    uint32_t i = from;
    if (aligned_alike(old, want)) {
        for (; i < to && !aligned(old + i); ++i)
            if (want[i] & ~old[i])
                return false;
        // No alignment test is needed: the loop above returns or stops aligned or at the end.
        for (; to - i >= word; i += word)
            if (word_at(want + i) & ~word_at(old + i))
                return false;
    }
    for (; i < to; ++i)
        if (want[i] & ~old[i])
            return false;
    return true;
}

} // namespace mtdtext
