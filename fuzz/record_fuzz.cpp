// The record decoding as -r runs it, over any partition contents: the
// length field, then the text up to its first zero byte, read in place
// from the one partition buffer. The buffer is an exact-size heap block so
// AddressSanitizer stops any byte read past it. After an ECC failure -r
// reads again only the bytes the field claims: decoding that shorter
// buffer must give the same text. Then the other way: any bytes as a text,
// built into a record and decoded again.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "record.h"

using namespace mtdtext;

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "record_fuzz: %s\n", what);
        abort();
    }
}

uint8_t *copy(const uint8_t *data, size_t n) {
    uint8_t *p = static_cast<uint8_t *>(malloc(n ? n : 1));
    if (n)
        memcpy(p, data, n);
    return p;
}

// The text shown from the first size bytes of part: its length.
uint32_t shown_text(const uint8_t *part, uint32_t size, const uint8_t **text) {
    const uint32_t len = record_payload_length(part, size);
    check(size < record_field_size ? len == 0 : len <= size - record_field_size,
          "length past the buffer");
    *text = part + (len ? record_field_size : 0);
    const uint32_t shown = record_shown_length(*text, len);
    check(shown <= len, "text longer than the payload");
    check(!memchr(*text, 0, shown), "zero byte inside the text");
    check(shown == len || (*text)[shown] == 0, "text stops before a zero byte");
    return shown;
}

void decode(const uint8_t *data, uint32_t size) {
    uint8_t *part = copy(data, size);
    const uint8_t *text;
    const uint32_t shown = shown_text(part, size, &text);
    if (size >= record_field_size) {
        // The re-read: the field and the payload it claims, in a buffer of
        // exactly that size.
        const uint32_t again = record_field_size + record_payload_length(part, size);
        check(again <= size, "re-read past the partition");
        uint8_t *record = copy(part, again);
        const uint8_t *text2;
        const uint32_t shown2 = shown_text(record, again, &text2);
        check(shown2 == shown && !memcmp(text2, text, shown), "re-read shows another text");
        free(record);
    }
    free(part);
}

void round_trip(const uint8_t *text, uint32_t n) {
    const uint32_t size = record_size(n);
    uint8_t *rec = static_cast<uint8_t *>(calloc(size, 1));
    record_build(rec, reinterpret_cast<const char *>(text), n);
    char field[record_field_size + 1] = {};
    snprintf(field, sizeof field, "%x", n + record_trailer_size);
    check(!memcmp(rec, field, record_field_size), "length field is not %x, zero-filled");
    check(record_payload_length(rec, size) == n + record_trailer_size, "length does not read back");
    const void *zero = memchr(text, 0, n);
    const uint32_t want =
        zero ? static_cast<uint32_t>(static_cast<const uint8_t *>(zero) - text) : n;
    check(record_shown_length(rec + record_field_size, n + record_trailer_size) == want,
          "text does not read back");
    free(rec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20))
        return 0;
    decode(data, static_cast<uint32_t>(size));
    round_trip(data, static_cast<uint32_t>(size));
    return 0;
}
