// Partition tables as "name:size[:ro],...": the stand-in's MTDSIM_PARTS and
// the case table's layouts. Plain C library.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace support {

struct PartEntry {
    const char *name; // not zero-terminated: name_len bytes
    size_t name_len;
    uint32_t size;
    bool ro;
};

// Takes one entry; false with a message in err stops the parse.
typedef bool (*PartSink)(void *ctx, const PartEntry &e, char *err, size_t errlen);

// Hands each entry of text to sink in order. Sizes as parse_number takes
// them, from 1 to 32 bits and, when erasesize is not 0, whole erase blocks.
// Names are not empty and hold no '"' (/proc/mtd quotes them) and no
// newline. An empty text has no entries. On error writes why into err,
// without the table.
bool parse_parts(const char *text, uint32_t erasesize, PartSink sink, void *ctx, char *err,
                 size_t errlen);

} // namespace support
