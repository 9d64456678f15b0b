#include "image_read.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "record.h"

namespace mtdimage {

using mtdtext::record_field_size;
using mtdtext::record_payload_length;
using mtdtext::record_shown_length;

namespace {

// The payload is read in pieces of this many bytes, so a text ends the read
// at its first zero byte however long the length field claims it is.
constexpr uint32_t piece = 64 * 1024;

// A NAND dump's pages each carry the OOB byte that marks a bad block (the
// kernel's NAND core reads it in a block's first pages: byte 5 of 512-byte
// pages, byte 0 of larger ones; its ECC layouts leave it alone in every
// page, so a good block's pages all have 0xff there). A dump made with
// nanddump --bb=dumpbad keeps the marker; --bb=padbad writes 0xff for a
// bad block's data and OOB bytes alike. False, with the page named in err,
// where a page of the partition is marked, or where a read fails.
bool no_bad_block(const Source &src, const Layout &l, const Extent &ext, char *err, size_t errlen) {
    const uint32_t pos = l.page <= 512 ? 5 : 0;
    if (l.oob <= pos)
        return true;
    const uint64_t stride = uint64_t{l.page} + l.oob;
    const uint64_t end = ext.offset + ext.size;
    for (uint64_t p = ext.offset / l.page; p * l.page < end; ++p) {
        uint8_t mark;
        if (!src.read(src.ctx, p * stride + l.page + pos, &mark, 1)) {
            snprintf(err, errlen, "read failed: %s", strerror(errno));
            return false;
        }
        if (mark != 0xff) {
            snprintf(err, errlen,
                     "the page at flash offset %llu is marked bad (OOB byte %u is 0x%02x): a bad "
                     "block in the partition",
                     ull(p * l.page), pos, mark);
            return false;
        }
    }
    return true;
}

// On NAND a partition that mtdtext never wrote is erased, so a length field
// that is neither erased nor a number (as strtoul takes one) is not the
// device's: most likely the bytes of another block, shifted to the
// partition's offset by a dump that left a bad block out. True for a
// field that can be the device's.
bool nand_could_hold(const uint8_t *field) {
    char copy[record_field_size + 1];
    memcpy(copy, field, record_field_size);
    copy[record_field_size] = '\0';
    char *end;
    strtoul(copy, &end, 16);
    if (end != copy)
        return true;
    for (uint32_t i = 0; i < record_field_size; ++i)
        if (field[i] != 0xff)
            return false;
    return true;
}

} // namespace

bool image_extent(const Source &src, const Layout &l, Extent *ext, char *err, size_t errlen) {
    uint64_t flash_len = src.length;
    if (l.page) {
        const uint64_t stride = uint64_t{l.page} + l.oob;
        if (src.length % stride) {
            snprintf(err, errlen, "its %llu bytes are not whole pages of %u+%u bytes",
                     ull(src.length), l.page, l.oob);
            return false;
        }
        flash_len = src.length / stride * l.page;
        if (l.offset % l.page) {
            snprintf(err, errlen, "offset %llu is not at the start of a %u-byte page",
                     ull(l.offset), l.page);
            return false;
        }
    }
    if (l.offset >= flash_len) {
        snprintf(err, errlen, "offset %llu is past the end of its %llu flash bytes", ull(l.offset),
                 ull(flash_len));
        return false;
    }
    const uint64_t avail = flash_len - l.offset;
    if (l.size > avail) {
        snprintf(err, errlen,
                 "holds %llu flash bytes from offset %llu, too few for a partition of %llu",
                 ull(avail), ull(l.offset), ull(l.size));
        return false;
    }
    const uint64_t size = l.size ? l.size : avail;
    if (size > UINT32_MAX) {
        snprintf(err, errlen,
                 "%llu flash bytes from offset %llu are more than a partition holds: give --size",
                 ull(size), ull(l.offset));
        return false;
    }
    if (size < record_field_size) {
        snprintf(err, errlen, "a partition of %llu bytes is too short for the %u-byte length field",
                 ull(size), record_field_size);
        return false;
    }
    ext->offset = l.offset;
    ext->size = static_cast<uint32_t>(size);
    return true;
}

bool image_read_flash(const Source &src, const Layout &l, uint64_t at, uint8_t *buf, uint32_t n) {
    if (!l.page)
        return src.read(src.ctx, at, buf, n);
    const uint64_t stride = uint64_t{l.page} + l.oob;
    while (n) {
        const uint32_t in = static_cast<uint32_t>(at % l.page);
        const uint32_t take = l.page - in < n ? l.page - in : n;
        if (!src.read(src.ctx, at / l.page * stride + in, buf, take))
            return false;
        at += take;
        buf += take;
        n -= take;
    }
    return true;
}

bool image_read_text(const Source &src, const Layout &l, uint8_t **text, uint32_t *len, char *err,
                     size_t errlen) {
    Extent ext;
    if (!image_extent(src, l, &ext, err, errlen))
        return false;
    if (l.page && !no_bad_block(src, l, ext, err, errlen))
        return false;
    uint8_t field[record_field_size];
    if (!image_read_flash(src, l, ext.offset, field, record_field_size)) {
        snprintf(err, errlen, "read failed: %s", strerror(errno));
        return false;
    }
    if (l.page && !nand_could_hold(field)) {
        snprintf(err, errlen,
                 "the length field at flash offset %llu is neither a number nor erased flash: "
                 "no record of the device's, or a dump that left out a bad block before it "
                 "(nanddump --bb=skipbad)",
                 ull(ext.offset));
        return false;
    }
    // The decoder reads the field alone, whatever size it is told; told
    // "no end", it gives the length the field claims.
    const uint32_t room = ext.size - record_field_size;
    if (!l.size && record_payload_length(field, UINT32_MAX) > room) {
        snprintf(err, errlen,
                 "the length field claims more than the %u bytes after it: the image is cut "
                 "short or the field is damaged (with --size, read as the device reads its "
                 "partition)",
                 room);
        return false;
    }
    const uint32_t payload = record_payload_length(field, ext.size);

    uint32_t cap = payload < piece ? payload : piece;
    uint8_t *buf = static_cast<uint8_t *>(malloc(cap ? cap : 1));
    uint32_t shown = 0;
    for (uint32_t done = 0; buf && done < payload;) {
        const uint32_t n = payload - done < piece ? payload - done : piece;
        if (shown + n > cap) {
            const uint32_t want = cap > payload - cap ? payload : cap * 2;
            uint8_t *grown = static_cast<uint8_t *>(realloc(buf, want));
            if (!grown) {
                free(buf);
                buf = nullptr;
                break;
            }
            buf = grown;
            cap = want;
        }
        if (!image_read_flash(src, l, ext.offset + record_field_size + done, buf + shown, n)) {
            snprintf(err, errlen, "read failed: %s", strerror(errno));
            free(buf);
            return false;
        }
        const uint32_t got = record_shown_length(buf + shown, n);
        shown += got;
        done += n;
        if (got < n)
            break;
    }
    if (!buf) {
        snprintf(err, errlen, "not enough memory");
        return false;
    }
    *text = buf;
    *len = shown;
    return true;
}

} // namespace mtdimage
