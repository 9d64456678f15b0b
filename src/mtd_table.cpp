/*
 * Reads a text table line by line into one reusable, growing buffer, then parses an index and a
 * hexadecimal size from the terminated text, setting the outputs only on success.
 */
#include "mtd_table.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace mtdtext {

TableLine::~TableLine() {
    free(text);
}

namespace {

bool line_grow(TableLine &line) {
    const size_t cap = line.cap ? line.cap * 2 : 128;
    // Doubling can wrap around to zero; the old buffer then stays as it was.
    if (cap <= line.cap)
        return false;
    // On failure realloc leaves the old block valid, and line.text still owns it.
    char *p = static_cast<char *>(realloc(line.text, cap));
    if (!p)
        return false;
    line.text = p;
    line.cap = cap;
    return true;
}

} // namespace

LineRead table_line_read(FILE *table, TableLine &line) {
    line.len = 0;
    int c;
    while ((c = getc(table)) != EOF) {
        // Tested before the newline check, so even an empty line gets a buffer for its terminator.
        if (line.len + 1 >= line.cap && !line_grow(line)) {
            errno = ENOMEM;
            return LineRead::no_memory;
        }
        if (c == '\n')
            break;
        line.text[line.len++] = static_cast<char>(c);
    }
    // A last line without a newline still counts as a line.
    if (c == EOF && line.len == 0)
        return LineRead::end;
    line.text[line.len] = '\0';
    return LineRead::line;
}

bool table_line_index(const char *line, int *index) {
    if (strncmp(line, "mtd", 3) != 0)
        return false;
    // Like a "%d" scan: blanks and a sign before the digits are taken.
    const char *digits = line + 3;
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
