// The command-line case table (tests/cases.txt) and its parser.
//
// Plain C library only: the same parser runs on the host and, built
// statically against the device's C library, inside the target VM.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace cases {

constexpr int max_parts = 16;

struct Bytes {
    uint8_t *data = nullptr;  // malloc'd, always followed by one zero byte
    size_t len = 0;
    size_t cap = 0;
};

struct Part {
    char *name = nullptr;
    uint32_t size = 0;
    bool ro = false;
};

struct Layout {
    char *name = nullptr;
    char *text = nullptr;  // the table as written: "boot:1M:ro,dev_info:64k"
    Part parts[max_parts];
    int nparts = 0;
    uint32_t total = 0;
};

struct Patch {
    int part = -1;
    uint32_t offset = 0;
    Bytes bytes;
};

struct Case {
    char *name = nullptr;
    int line = 0;             // where the case starts in the file
    int layout = -1;
    uint8_t fill[max_parts];  // initial byte of each partition, 0xff unless set
    Patch *flash = nullptr;   // initial bytes laid over the fill
    int nflash = 0;
    Bytes argv0;              // "mtdtext" unless set
    Bytes *args = nullptr;
    int nargs = 0;
    Bytes err;                // expected stderr
    Bytes err_uclibc;         // expected stderr under uClibc where it differs
    bool has_err_uclibc = false;
    int status = 0;
    Patch *expect = nullptr;  // expected bytes after; all else as before
    int nexpect = 0;
    char **log = nullptr;     // expected stand-in op log, line by line
    int nlog = 0;
    bool has_log = false;
    char **sim = nullptr;     // stand-in settings, KEY=VALUE
    int nsim = 0;
    bool host_only = false;   // needs the host stand-in (faults, op logs, ...)
    int after = -1;           // runs on the flash this earlier case left, after a power cycle
    bool nodes_sub = false;   // device nodes at /dev/mtd/N only, none at /dev/mtdN
    bool no_proc = false;     // no /proc/mtd at all
};

struct Table {
    Layout *layouts = nullptr;
    int nlayouts = 0;
    Case *cases = nullptr;
    int ncases = 0;
};

// Loads path into t; on failure writes "file:line: why" into err.
bool table_load(const char *path, Table *t, char *err, size_t errlen);
void table_free(Table *t);

// Parses "name:size[:ro],..." (sizes decimal, 0x hex, k or M suffix).
bool layout_parse(const char *text, Layout *l, char *err, size_t errlen);

// "text"*N "more"...: quoted strings with C escapes (\n \t \r \0 \\ \" \xHH),
// each optionally repeated N times, concatenated into out.
bool bytes_parse(const char *p, Bytes &out, char *err, size_t errlen);

// Appends n bytes to b, growing it; false when out of memory.
bool bytes_append(Bytes &b, const uint8_t *data, size_t n);

// A number: decimal, 0x hex, optional k (KiB) or M (MiB) suffix.
bool size_parse(const char *s, const char *end, uint32_t *v);

// The initial and the expected image of a case: the layout's partitions
// back to back. Caller frees with free().
uint8_t *case_image(const Table *t, const Case *c, bool after);

// Byte offset of partition p in its layout's image.
uint32_t part_offset(const Layout *l, int p);

} // namespace cases
