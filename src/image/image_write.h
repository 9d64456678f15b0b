// A record written into an image file as mtdtext -w leaves it on the flash:
// a new image of one partition, erased (0xff) but for the record at its
// start; or, at an offset into an existing image of the whole flash, the
// record's bytes replaced and every other byte kept, as -w keeps the bytes
// after the record in the blocks it rewrites and leaves the others alone
// (into the same file or a new one, its holes kept).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mtdimage {

struct WriteRequest {
    const char *path; // "-": a new image on the standard output
    const char *text;
    size_t text_len;
    uint32_t size;       // the partition's size
    uint32_t erase_size; // 0: not checked; else the partition is whole blocks of it
    bool at_offset;      // into the existing image at offset, not a new image
    uint64_t offset;
    // With at_offset: where the result goes, path read and left alone ("-":
    // the standard output); nullptr: path itself.
    const char *output;
};

// False with the reason in err; a file written is then as it was (the
// standard output may have had part of the image).
bool image_write(const WriteRequest &w, char *err, size_t errlen);

} // namespace mtdimage
