// The record in an image file, read as mtdtext -r reads the partition: the
// length field, clamped to the partition, then the text up to its first
// zero byte. The file is a plain copy of the flash, or a NAND dump whose
// pages each carry their out-of-band bytes (nanddump --oob). Plain C
// library; the bytes come through a callback, so the same code reads a
// file or, in the fuzz target, a buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mtdimage {

// Where the partition lies, in flash bytes, and how flash bytes sit in the
// file.
struct Layout {
    uint64_t offset = 0;
    uint64_t size = 0; // the partition's size; 0: up to the end of the image
    uint32_t page = 0; // 0: the file is the flash byte for byte
    uint32_t oob = 0;  // out-of-band bytes after each page's page bytes
};

// A size or an offset as printf's %llu takes it, for messages.
inline unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// Reads n file bytes at file offset at into buf; false on an error or an
// early end, with errno set.
typedef bool (*ReadAt)(void *ctx, uint64_t at, uint8_t *buf, uint32_t n);

struct Source {
    ReadAt read;
    void *ctx;
    uint64_t length; // the file's length in bytes
};

// The partition as flash bytes: [offset, offset + size).
struct Extent {
    uint64_t offset;
    uint32_t size;
};

// Checks the layout against the file: whole pages, an offset inside it, a
// partition it holds whole, room for the length field. False with the
// reason in err.
bool image_extent(const Source &src, const Layout &l, Extent *ext, char *err, size_t errlen);

// Reads n flash bytes at flash offset at, skipping the out-of-band bytes.
bool image_read_flash(const Source &src, const Layout &l, uint64_t at, uint8_t *buf, uint32_t n);

// The text mtdtext -r shows for the partition, in a malloc'd buffer the
// caller frees (*text, *len; an empty text is a zero length). Without a
// partition size the partition ends with the file, and a length field that
// claims more bytes than follow it means the file is cut short. In a NAND
// dump (page set), a page of the partition marked bad in its OOB bytes,
// and a length field that is neither a number nor erased, are failures
// too. False, as for every failure, with the reason in err.
bool image_read_text(const Source &src, const Layout &l, uint8_t **text, uint32_t *len, char *err,
                     size_t errlen);

} // namespace mtdimage
