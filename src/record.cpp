#include "record.h"

#include <stdlib.h>
#include <string.h>

namespace mtdtext {

void record_build(uint8_t *rec, const char *text, uint32_t text_len) {
    // The payload length as "%x" would print it.
    uint32_t v = text_len + record_trailer_size;
    char digits[record_field_size];
    uint32_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v != 0);
    for (uint32_t i = 0; i < n; ++i)
        rec[i] = static_cast<uint8_t>(digits[n - 1 - i]);
    memcpy(rec + record_field_size, text, text_len);
}

uint32_t record_length(const uint8_t *buf, uint32_t size) {
    if (size < record_field_size)
        return 0;
    // The field is decoded as a C string of its own 8 bytes, so a field of
    // eight digits can not run on into the payload.
    char field[record_field_size + 1];
    memcpy(field, buf, record_field_size);
    field[record_field_size] = '\0';
    const unsigned long claimed = strtoul(field, nullptr, 16);
    const uint32_t room = size - record_field_size;
    return claimed < room ? static_cast<uint32_t>(claimed) : room;
}

uint32_t record_text_len(const uint8_t *payload, uint32_t len) {
    const void *zero = memchr(payload, 0, len);
    return zero ? static_cast<uint32_t>(static_cast<const uint8_t *>(zero) - payload) : len;
}

} // namespace mtdtext
