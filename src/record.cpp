#include "record.h"

#include "digits.h"

#include <stdlib.h>
#include <string.h>

namespace mtdtext {

void record_build(uint8_t *rec, const char *text, uint32_t text_len) {
    // At most seven digits and their terminator: the rest of the field is
    // zero either way.
    static_assert(record_payload_max <= 0xfffffff && digits_max >= record_field_size,
                  "seven digits at most, and the copy below reads within the buffer");
    char field[digits_max] = {};
    put_digits(field, text_len + record_trailer_size, Base::hex);
    memcpy(rec, field, record_field_size);
    memcpy(rec + record_field_size, text, text_len);
    memset(rec + record_field_size + text_len, 0, record_trailer_size);
}

uint32_t record_payload_length(const uint8_t *buf, uint32_t size) {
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

uint32_t record_shown_length(const uint8_t *payload, uint32_t len) {
    const void *zero = memchr(payload, 0, len);
    return zero ? static_cast<uint32_t>(static_cast<const uint8_t *>(zero) - payload) : len;
}

} // namespace mtdtext
