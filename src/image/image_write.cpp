#include "image_write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "holders.h"
#include "image_file.h"
#include "image_read.h"
#include "record.h"

namespace mtdimage {

using mtdtext::Buffer;
using mtdtext::Fd;
using mtdtext::record_size;
using mtdtext::record_text_max;

namespace {

constexpr size_t chunk = 1024 * 1024;

// The device's limits and the geometry, before any file is touched.
bool check(const WriteRequest &w, char *err, size_t errlen) {
    if (w.text_len == 0) {
        snprintf(err, errlen, "the text is empty: nothing to store");
        return false;
    }
    // The device's text ends at its first zero byte: one inside would
    // store a text that reads back shorter.
    if (const void *zero = memchr(w.text, 0, w.text_len)) {
        snprintf(err, errlen,
                 "the text holds a zero byte at byte %llu, where mtdtext -r would end it",
                 ull(static_cast<uint64_t>(static_cast<const char *>(zero) - w.text)));
        return false;
    }
    // mtdtext's own words, for a record longer than the partition.
    const uint64_t rec_len = uint64_t{w.text_len} + record_size(0);
    if (w.text_len > record_text_max || rec_len > w.size) {
        snprintf(err, errlen, "%s%llu%s%u%s", mtdtext::too_many_bytes_head, ull(rec_len),
                 mtdtext::too_many_bytes_than, w.size, mtdtext::too_many_bytes_tail);
        return false;
    }
    if (w.erase_size) {
        if (w.erase_size & (w.erase_size - 1)) {
            snprintf(err, errlen, "an erase size of %u bytes is not a power of two", w.erase_size);
            return false;
        }
        if (w.size % w.erase_size) {
            snprintf(err, errlen, "a partition of %u bytes is not whole erase blocks of %u", w.size,
                     w.erase_size);
            return false;
        }
        if (w.at_offset && w.offset % w.erase_size) {
            snprintf(err, errlen, "offset %llu is not at the start of an erase block of %u",
                     ull(w.offset), w.erase_size);
            return false;
        }
    }
    return true;
}

// A new partition image: the record, then erased bytes.
bool write_fresh(const WriteRequest &w, const uint8_t *rec, uint32_t rec_len, int fd, char *err,
                 size_t errlen) {
    if (!file_write_all(fd, rec, rec_len))
        return fail_errno("writing failed", err, errlen);
    const size_t fill = chunk < w.size ? chunk : w.size;
    Buffer erased(fill);
    if (!erased) {
        snprintf(err, errlen, "not enough memory");
        return false;
    }
    memset(erased.data(), 0xff, fill);
    for (uint32_t left = w.size - rec_len; left;) {
        const uint32_t n = left < fill ? left : static_cast<uint32_t>(fill);
        if (!file_write_all(fd, erased.data(), n))
            return fail_errno("writing failed", err, errlen);
        left -= n;
    }
    return true;
}

// The old image copied whole, its holes kept, then the record over its
// place.
bool write_over(const WriteRequest &w, const uint8_t *rec, uint32_t rec_len, int old, uint64_t len,
                int fd, char *err, size_t errlen) {
    if (!file_copy(old, fd, len))
        return fail_errno("copying failed", err, errlen);
    const off_t at = static_cast<off_t>(w.offset);
    if (lseek(fd, at, SEEK_SET) != at || !file_write_all(fd, rec, rec_len))
        return fail_errno("writing failed", err, errlen);
    return true;
}

// The same as a stream, for the standard output: the old image piece by
// piece, the record laid over the pieces it falls in.
bool stream_over(const WriteRequest &w, const uint8_t *rec, uint32_t rec_len, int old, uint64_t len,
                 int fd, char *err, size_t errlen) {
    Buffer buf(chunk);
    if (!buf) {
        snprintf(err, errlen, "not enough memory");
        return false;
    }
    for (uint64_t at = 0; at < len;) {
        const uint32_t n = len - at < chunk ? static_cast<uint32_t>(len - at) : chunk;
        if (!file_read_at(&old, at, buf.data(), n))
            return fail_errno("reading failed", err, errlen);
        if (w.offset < at + n && at < w.offset + rec_len) {
            const uint64_t from = w.offset > at ? w.offset : at;
            const uint64_t to = w.offset + rec_len < at + n ? w.offset + rec_len : at + n;
            memcpy(buf.data() + (from - at), rec + (from - w.offset), to - from);
        }
        if (!file_write_all(fd, buf.data(), n))
            return fail_errno("writing failed", err, errlen);
        at += n;
    }
    return true;
}

} // namespace

bool image_write(const WriteRequest &w, char *err, size_t errlen) {
    if (!check(w, err, errlen))
        return false;
    const uint32_t n = static_cast<uint32_t>(w.text_len);
    const uint32_t rec_len = record_size(n);
    Buffer rec(rec_len);
    if (!rec) {
        snprintf(err, errlen, "not enough memory");
        return false;
    }
    mtdtext::record_build(rec.data(), w.text, n);

    // The old image stays open, so the copy is of the file whose length was
    // checked.
    Fd old(w.at_offset ? ::open(w.path, O_RDONLY | O_CLOEXEC) : -1);
    uint64_t len = 0;
    if (w.at_offset) {
        if (old.get() < 0)
            return fail_errno("cannot open it", err, errlen);
        const int64_t got = file_length(old.get());
        if (got < 0)
            return fail_errno("reading failed", err, errlen);
        len = static_cast<uint64_t>(got);
        if (w.offset > len || len - w.offset < w.size) {
            snprintf(err, errlen,
                     "its %llu bytes are too few for a partition of %u bytes at offset %llu",
                     ull(len), w.size, ull(w.offset));
            return false;
        }
    }
    const char *to = w.at_offset && w.output ? w.output : w.path;
    if (is_standard_stream(to))
        return w.at_offset ? stream_over(w, rec.data(), rec_len, old.get(), len, 1, err, errlen)
                           : write_fresh(w, rec.data(), rec_len, 1, err, errlen);
    Replacement out;
    if (!out.open(to, err, errlen))
        return false;
    const bool done =
        w.at_offset ? write_over(w, rec.data(), rec_len, old.get(), len, out.fd(), err, errlen)
                    : write_fresh(w, rec.data(), rec_len, out.fd(), err, errlen);
    return done && out.commit(err, errlen);
}

} // namespace mtdimage
