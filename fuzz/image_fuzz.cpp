// The image reader of mtdtext-image over any file and any layout: the
// first bytes choose the layout (a plain image or pages with OOB bytes, an
// offset, a partition size or none), the rest is the file. The reader must
// read only inside the file, fail exactly where the layout does not fit,
// the file is cut short or a NAND dump shows a bad block, and otherwise
// give the text mtdtext -r shows for the partition's bytes, taken here from
// the file byte by byte.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "image_read.h"
#include "record.h"

using namespace mtdimage;
using mtdtext::record_field_size;
using mtdtext::record_payload_length;
using mtdtext::record_shown_length;

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "image_fuzz: %s\n", what);
        abort();
    }
}

struct File {
    const uint8_t *data;
    uint64_t len;
};

bool read_at(void *ctx, uint64_t at, uint8_t *buf, uint32_t n) {
    const File *f = static_cast<const File *>(ctx);
    check(at <= f->len && n <= f->len - at, "read outside the file");
    memcpy(buf, f->data + at, n);
    return true;
}

uint32_t u32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr size_t head = 12;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < head || size > head + (1u << 20))
        return 0;
    const uint8_t flags = data[0];
    Layout l;
    if (flags & 1) {
        l.page = 1 + (uint32_t{data[1]} | uint32_t{data[2]} << 8) % 4096;
        l.oob = data[3] % 129;
    }
    l.offset = flags & 4 ? UINT64_MAX - u32(data + 4) : u32(data + 4) % (size + 64);
    l.size = flags & 2 ? u32(data + 8) : 0;
    File file = {data + head, size - head};
    const Source src = {read_at, &file, file.len};

    // The flash bytes, one by one.
    uint8_t *flash = static_cast<uint8_t *>(malloc(file.len ? file.len : 1));
    uint64_t flash_len = 0;
    bool fits = true;
    if (l.page) {
        const uint64_t stride = uint64_t{l.page} + l.oob;
        fits = file.len % stride == 0 && l.offset % l.page == 0;
        for (uint64_t i = 0; fits && i < file.len; ++i)
            if (i % stride < l.page)
                flash[flash_len++] = file.data[i];
    } else {
        memcpy(flash, file.data, file.len);
        flash_len = file.len;
    }
    fits = fits && l.offset < flash_len && l.size <= flash_len - l.offset;
    const uint64_t part_size = l.size ? l.size : flash_len - l.offset;
    fits = fits && part_size >= record_field_size;
    const uint8_t *part = fits ? flash + l.offset : nullptr;
    if (fits && l.page) {
        // A NAND dump: a page of the partition whose bad-block marker (OOB
        // byte 5 of pages up to 512 bytes, else byte 0) is not 0xff is a
        // bad block; a field neither erased nor a number is none of the
        // device's.
        const uint64_t stride = uint64_t{l.page} + l.oob, pos = l.page <= 512 ? 5 : 0;
        for (uint64_t p = l.offset / l.page;
             fits && pos < l.oob && p * l.page < l.offset + part_size; ++p)
            fits = file.data[p * stride + l.page + pos] == 0xff;
        char field[record_field_size + 1] = {};
        memcpy(field, part, record_field_size);
        char *end;
        strtoul(field, &end, 16);
        bool erased = true;
        for (uint32_t i = 0; i < record_field_size; ++i)
            erased = erased && part[i] == 0xff;
        fits = fits && (end != field || erased);
    }
    if (fits && !l.size) {
        // No partition size: a field that claims more than the file holds
        // is a cut-off image.
        char field[record_field_size + 1] = {};
        memcpy(field, part, record_field_size);
        fits = strtoul(field, nullptr, 16) <= part_size - record_field_size;
    }

    uint8_t *text = nullptr;
    uint32_t len = 0;
    char err[256] = "";
    const bool ok = image_read_text(src, l, &text, &len, err, sizeof err);
    check(ok == fits, ok ? "a layout that does not fit was read" : "a readable layout failed");
    if (ok) {
        // As -r decodes the partition read whole.
        const uint32_t s = static_cast<uint32_t>(part_size);
        const uint32_t payload = record_payload_length(part, s);
        const uint8_t *want = part + (payload ? record_field_size : 0);
        const uint32_t shown = record_shown_length(want, payload);
        check(len == shown && !memcmp(text, want, len), "not the text -r shows");
    } else {
        check(err[0] != '\0' && strlen(err) < sizeof err - 1, "a failure without a whole reason");
    }
    free(text);
    free(flash);
    return 0;
}
