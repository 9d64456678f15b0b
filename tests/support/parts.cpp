/*
 * Walks the table once from left to right, cutting each entry at its colons and checking name,
 * fields, size and flag, so the first check that fails picks the message. An entry goes to the
 * sink as soon as it has passed, which means earlier entries are already delivered when a later
 * one fails. Names are not copied: they point into the caller's text.
 */
#include "parts.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "number.h"

namespace support {

namespace {

// Returns end when c is absent, so callers test for a hit with < end.
const char *find(const char *s, const char *end, char c) {
    while (s < end && *s != c)
        ++s;
    return s;
}

int len(const char *s, const char *end) {
    return static_cast<int>(end - s);
}

} // namespace

bool parse_parts(const char *text, uint32_t erasesize, PartSink sink, void *ctx, char *err,
                 size_t errlen) {
    if (!text || !*text)
        return true;
    const char *p = text;
    const char *const stop = text + strlen(text);
    for (;;) {
        const char *end = find(p, stop, ',');
        if (p == end) {
            snprintf(err, errlen, "empty entry");
            return false;
        }
        const char *colon = find(p, end, ':');
        PartEntry e = {p, static_cast<size_t>(colon - p), 0, false};
        if (colon == p) {
            snprintf(err, errlen, "empty name in '%.*s'", len(p, end), p);
            return false;
        }
        if (find(p, colon, '"') < colon) {
            snprintf(err, errlen, "'\"' in name '%.*s'", len(p, colon), p);
            return false;
        }
        if (find(p, colon, '\n') < colon) {
            snprintf(err, errlen, "newline in name");
            return false;
        }
        const char *size = colon + 1;
        const char *size_end = colon == end ? end : find(size, end, ':');
        if (colon == end || size == size_end) {
            snprintf(err, errlen, "missing size");
            return false;
        }
        // Without a flag field this points beyond the entry, so it is used only where size_end <
        // end.
        const char *flag = size_end + 1;
        if (size_end < end && find(flag, end, ':') < end) {
            snprintf(err, errlen, "too many fields in '%.*s'", len(p, end), p);
            return false;
        }
        uint64_t v;
        if (!mtdtext::parse_number(size, size_end, &v)) {
            snprintf(err, errlen, "bad size '%.*s'", len(size, size_end), size);
            return false;
        }
        if (v == 0) {
            snprintf(err, errlen, "size of '%.*s' is 0", len(p, colon), p);
            return false;
        }
        if (v > UINT32_MAX) {
            snprintf(err, errlen, "size of '%.*s' does not fit 32 bits", len(p, colon), p);
            return false;
        }
        // The 32-bit check above comes first, so the cast loses nothing.
        if (erasesize && static_cast<uint32_t>(v) % erasesize) {
            snprintf(err, errlen,
                     "size of '%.*s' (0x%" PRIx64
                     ") is not a multiple of the erase size (0x%" PRIx32 ")",
                     len(p, colon), p, v, erasesize);
            return false;
        }
        e.size = static_cast<uint32_t>(v);
        if (size_end < end) {
            // The length is compared first, so memcmp stays inside the entry; "a:64k:" has a flag
            // of length 0 and fails here.
            if (end - flag != 2 || memcmp(flag, "ro", 2) != 0) {
                snprintf(err, errlen, "unknown flag '%.*s' (only ro)", len(flag, end), flag);
                return false;
            }
            e.ro = true;
        }
        if (!sink(ctx, e, err, errlen))
            return false;
        // After a trailing comma end is not yet stop: the next round starts at stop and reports an
        // empty entry.
        if (end == stop)
            return true;
        p = end + 1;
    }
}

} // namespace support
