// The device-info record at offset 0 of the partition:
//
//   offset 0  8 bytes  payload length, lower-case hex digits, then zero bytes
//   offset 8  n bytes  the text
//             2 bytes  zero, zero
//
// The payload is the text and its two zero bytes, so its length is n + 2.
#pragma once

#include <stdint.h>

namespace mtdtext {

constexpr uint32_t record_field_size = 8;
constexpr uint32_t record_trailer_size = 2;
// Seven digits at most, so a zero byte always ends the field.
constexpr uint32_t record_payload_max = 0xfffffff;
constexpr uint32_t record_text_max = record_payload_max - record_trailer_size;

constexpr uint32_t record_size(uint32_t text_len) {
    return record_field_size + text_len + record_trailer_size;
}

static_assert(record_size(3) == 13, "abc takes 13 bytes");
static_assert(record_size(record_text_max) > record_text_max, "no wrap-around");

// The words of mtdtext and mtdtext-image for more bytes than the partition
// holds: "Too many bytes - 14 > 13 bytes", the count asked for between the
// first two pieces, the partition's size between the last two.
constexpr const char too_many_bytes_head[] = "Too many bytes - ";
constexpr const char too_many_bytes_than[] = " > ";
constexpr const char too_many_bytes_tail[] = " bytes";

// Lays the record of text (text_len bytes, at most record_text_max) into all
// record_size(text_len) bytes of rec.
void record_build(uint8_t *rec, const char *text, uint32_t text_len);

// The payload length the record's field claims, clamped to the size - 8
// bytes that follow the field in a buffer of size bytes (0 when size < 8).
// Reads nothing beyond the field.
uint32_t record_payload_length(const uint8_t *buf, uint32_t size);

// How many payload bytes are shown: up to the first zero byte, at most len.
uint32_t record_shown_length(const uint8_t *payload, uint32_t len);

} // namespace mtdtext
