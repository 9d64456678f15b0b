#include "mtd_table.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace mtdtext {

TableLine::~TableLine() {
    if (text != inside)
        free(text);
}

namespace {

// Room for need bytes, the capacity doubled as often as it takes.
bool line_grow(TableLine &line, size_t need) {
    size_t cap = line.cap;
    while (cap < need) {
        if (cap > SIZE_MAX / 2)
            return false;
        cap *= 2;
    }
    char *p = static_cast<char *>(line.text == line.inside ? malloc(cap) : realloc(line.text, cap));
    if (!p)
        return false;
    if (line.text == line.inside)
        memcpy(p, line.inside, line.len);
    line.text = p;
    line.cap = cap;
    return true;
}

// Refills an empty buffer; false at the end of the file or on an error.
bool table_fill(TableFile &file) {
    ssize_t got;
    do
        got = read(file.fd, file.buf, sizeof file.buf);
    while (got < 0 && errno == EINTR);
    file.error = got < 0 ? errno : 0;
    if (got <= 0)
        return false;
    file.pos = 0;
    file.end = static_cast<size_t>(got);
    return true;
}

} // namespace

LineRead table_line_read(TableFile &file, TableLine &line) {
    line.len = 0;
    bool any = false;
    for (;;) {
        if (file.pos == file.end && !table_fill(file)) {
            if (!any)
                return LineRead::end;
            break;
        }
        any = true;
        const char *from = file.buf + file.pos;
        const size_t avail = file.end - file.pos;
        const char *newline = static_cast<const char *>(memchr(from, '\n', avail));
        const size_t n = newline ? static_cast<size_t>(newline - from) : avail;
        if (line.len + n >= line.cap && !line_grow(line, line.len + n + 1)) {
            errno = ENOMEM;
            return LineRead::no_memory;
        }
        memcpy(line.text + line.len, from, n);
        line.len += n;
        file.pos += n + (newline ? 1 : 0);
        if (newline)
            break;
    }
    line.text[line.len] = '\0';
    return LineRead::line;
}

bool table_line_index(const char *line, int *index) {
    if (strncmp(line, "mtd", 3) != 0)
        return false;
    const char *digits = line + 3;
    // The kernel's lines: up to eight digits, read here at once.
    int v9 = 0, k = 0;
    for (; k < 9 && digits[k] >= '0' && digits[k] <= '9'; ++k)
        v9 = v9 * 10 + (digits[k] - '0');
    if (k > 0 && k < 9) {
        *index = v9;
        return true;
    }
    // Anything else like a "%d" scan: blanks and a sign before the digits
    // are taken.
    char *end;
    errno = 0;
    const long v = strtol(digits, &end, 10);
    if (end == digits || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *index = static_cast<int>(v);
    return true;
}

bool table_line_size(const char *line, uint32_t *size) {
    const char *blank = strchr(line, ' ');
    if (!blank)
        return false;
    const unsigned long v = strtoul(blank + 1, nullptr, 16);
    // Same answer on 32- and 64-bit hosts for an out-of-range field.
    *size = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
    return true;
}

} // namespace mtdtext
