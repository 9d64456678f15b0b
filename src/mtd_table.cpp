#include "mtd_table.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace mtdtext {

TableLine::~TableLine() {
    free(text);
}

LineRead table_line_read(FILE *table, TableLine &line) {
    errno = 0;
    const ssize_t n = getline(&line.text, &line.cap, table);
    if (n < 0)
        return errno == ENOMEM ? LineRead::no_memory : LineRead::end;
    line.len = static_cast<size_t>(n);
    if (line.len > 0 && line.text[line.len - 1] == '\n')
        line.text[--line.len] = '\0';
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
