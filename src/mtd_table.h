// Reading and parsing the kernel's partition table, /proc/mtd:
//
//   dev:    size   erasesize  name
//   mtd0: 00100000 00010000 "boot"
//   mtd2: 00020000 00010000 "dev_info"
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mtdtext {

// One whole line of the table, however long, without its newline and
// always zero-terminated. A zero byte inside a line ends it for matching.
// A kernel's lines fit the room inside; a longer one moves to the heap.
struct TableLine {
    TableLine() = default;
    ~TableLine();
    TableLine(const TableLine &) = delete;
    TableLine &operator=(const TableLine &) = delete;
    char inside[128];
    char *text = inside;
    size_t len = 0; // without the newline
    size_t cap = sizeof inside;
};

// The table as read(2) hands it over, a buffer at a time: a table of a few
// dozen partitions comes in one read, and no stdio stream (with a buffer
// mapped of its own) is needed. The descriptor stays the caller's.
struct TableFile {
    explicit TableFile(int table_fd) : fd(table_fd) {}
    int fd;
    int error = 0; // errno of the read that failed; 0 at the end of the file
    size_t pos = 0;
    size_t end = 0;
    char buf[1024];
};

enum class LineRead { line, end, no_memory };

// Reads the next line; end at end of file or on a read error (file.error
// tells which).
LineRead table_line_read(TableFile &file, TableLine &line);

// The partition index of a line that starts "mtd" and a number, as a "%d"
// scan reads it: white space and a sign may come before the digits, and
// what follows them is not looked at. False where no number is there or
// it does not fit an int.
bool table_line_index(const char *line, int *index);

// The hexadecimal number after the line's first blank: the partition size
// on a kernel line. False when the line holds no blank.
bool table_line_size(const char *line, uint32_t *size);

} // namespace mtdtext
