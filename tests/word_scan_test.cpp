// The word-at-a-time scans (src/word_scan.h) against byte-at-a-time
// references, at every alignment of their buffers, starts 0..11 and lengths
// 0..80: the unaligned heads, the word loops' bounds and the tails, which
// the tool's own spans (block-aligned, whole units) hardly reach.
//
// Each buffer is on the heap and either ends exactly where the span ends,
// so that a sanitizer build catches a read past it, or runs on into guard
// bytes; the bytes before the span are guards too. The guards take either
// value that would change the answer if a scan read them: one that lets a
// scan run on, one that stops it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "word_scan.h"

using namespace mtdtext;

namespace {

constexpr uint32_t word = sizeof(unsigned long);
constexpr uint32_t max_from = 11;
constexpr uint32_t max_len = 80;
constexpr uint32_t tails[] = {0, 2 * sizeof(unsigned long)};

// A heap buffer whose place 0 is `align` bytes past a malloc'd (so
// word-aligned) start and whose allocation ends at place `end`.
class Heap {
public:
    Heap(uint32_t align, uint32_t end)
        : raw_(static_cast<uint8_t *>(malloc(align + end ? align + end : 1))), p_(raw_ + align) {}
    ~Heap() { free(raw_); }
    Heap(const Heap &) = delete;
    Heap &operator=(const Heap &) = delete;
    uint8_t *p() const { return p_; }

private:
    uint8_t *raw_;
    uint8_t *p_;
};

// Fills places [0, end) with guard and [from, to) with the span's bytes.
template <typename Span>
void lay(uint8_t *p, uint32_t from, uint32_t to, uint32_t end, uint8_t guard, Span span) {
    memset(p, guard, end);
    for (uint32_t i = from; i < to; ++i)
        p[i] = span(i);
}

uint32_t ref_first_not_erased(const uint8_t *p, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i)
        if (p[i] != 0xff)
            return i;
    return to;
}

uint32_t ref_end_not_erased(const uint8_t *p, uint32_t from, uint32_t to) {
    for (uint32_t i = to; i > from; --i)
        if (p[i - 1] != 0xff)
            return i;
    return from;
}

uint32_t ref_first_differing(const uint8_t *a, const uint8_t *b, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i)
        if (a[i] != b[i])
            return i;
    return to;
}

bool ref_only_clears_bits(const uint8_t *old, const uint8_t *want, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i)
        if (want[i] & ~old[i])
            return false;
    return true;
}

// Calls each(align, from, to, end, guard) for every alignment, start,
// length and tail, with each guard of guards.
template <typename Each> void every_span(const uint8_t (&guards)[2], Each each) {
    for (uint32_t align = 0; align < word; ++align)
        for (uint32_t from = 0; from <= max_from; ++from)
            for (uint32_t len = 0; len <= max_len; ++len)
                for (uint32_t tail : tails)
                    for (uint8_t guard : guards)
                        each(align, from, from + len, from + len + tail, guard);
}

// 0xff throughout the span but at place k (none when k is outside it).
TEST(WordScan, erasedScansMatchAByteAtATime) {
    const uint8_t guards[2] = {0xff, 0x00};
    uint64_t failures = 0;
    every_span(guards, [&](uint32_t align, uint32_t from, uint32_t to, uint32_t end,
                           uint8_t guard) {
        Heap h(align, end);
        uint8_t *p = h.p();
        lay(p, from, to, end, guard, [](uint32_t) { return uint8_t{0xff}; });
        for (uint32_t k = from; k <= to; ++k) {
            if (k < to)
                p[k] = 0xfe;
            const uint32_t first = first_not_erased(p, from, to);
            const uint32_t last = end_not_erased(p, from, to);
            if (first != ref_first_not_erased(p, from, to) ||
                last != ref_end_not_erased(p, from, to)) {
                if (++failures <= 10)
                    ADD_FAILURE() << "align " << align << " span " << from << "-" << to << " tail "
                                  << end - to << " guard " << int(guard) << " not erased at " << k
                                  << ": first_not_erased " << first << ", end_not_erased " << last;
            }
            if (k < to)
                p[k] = 0xff;
        }
    });
    EXPECT_EQ(failures, 0u);
}

// Every alignment of a against every alignment of b: the word loops run
// only where the two are aligned alike.
template <typename Check> void every_pair(const uint8_t (&guards)[2], uint8_t (*a_byte)(uint32_t),
                                          uint8_t (*b_byte)(uint32_t), Check check) {
    uint64_t failures = 0;
    for (uint32_t b_align = 0; b_align < word; ++b_align)
        every_span(
            guards, [&](uint32_t align, uint32_t from, uint32_t to, uint32_t end, uint8_t guard) {
                Heap ha(align, end), hb(b_align, end);
                uint8_t *a = ha.p(), *b = hb.p();
                lay(a, from, to, end, guard, a_byte);
                lay(b, from, to, end, static_cast<uint8_t>(guard ^ 0x5a), b_byte);
                if (guard == guards[0])
                    memcpy(b, a, from); // guards alike: no difference outside the span
                if (guard == guards[0])
                    memcpy(b + to, a + to, end - to);
                for (uint32_t k = from; k <= to; ++k) {
                    const char *what = check(a, b, from, to, k);
                    if (what && ++failures <= 10)
                        ADD_FAILURE() << what << ": align " << align << "/" << b_align << " span "
                                      << from << "-" << to << " tail " << end - to << " guard "
                                      << int(guard) << " odd place " << k;
                }
            });
    EXPECT_EQ(failures, 0u);
}

uint8_t pattern(uint32_t i) {
    return static_cast<uint8_t>((i * 37 + 11) & 0x7f);
}

// b is a but for one bit at place k.
TEST(WordScan, firstDifferingMatchesAByteAtATime) {
    const uint8_t guards[2] = {0x33, 0x00};
    every_pair(guards, pattern, pattern,
               [](uint8_t *a, uint8_t *b, uint32_t from, uint32_t to, uint32_t k) -> const char * {
                   if (k < to)
                       b[k] ^= 0x04;
                   const bool ok =
                       first_differing(a, b, from, to) == ref_first_differing(a, b, from, to);
                   if (k < to)
                       b[k] ^= 0x04;
                   return ok ? nullptr : "first_differing";
               });
}

// want clears bits of old everywhere but at place k, where it sets one.
// Guards that clear nothing, or that set bits.
uint8_t cleared(uint32_t i) {
    return static_cast<uint8_t>(pattern(i) & 0x55);
}

TEST(WordScan, onlyClearsBitsMatchesAByteAtATime) {
    const uint8_t guards[2] = {0x00, 0xa5};
    every_pair(
        guards, pattern, cleared,
        [](uint8_t *old, uint8_t *want, uint32_t from, uint32_t to, uint32_t k) -> const char * {
            if (k < to)
                want[k] |= 0x80;
            const bool ok =
                only_clears_bits(old, want, from, to) == ref_only_clears_bits(old, want, from, to);
            if (k < to)
                want[k] = cleared(k);
            return ok ? nullptr : "only_clears_bits";
        });
}

} // namespace
