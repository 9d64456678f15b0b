// The command-line case table (tests/cases.txt) and its parser.
//
// Plain C library only: the same parser runs on the host and, built
// statically against the device's C library, inside the target VM.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bytes.h"

namespace cases {

using support::Bytes;
using support::bytes_append;

constexpr int max_parts = 16;

// The NAND chip under a "chip=nand" layout, the same for the host stand-in
// and for nandsim in the VM: large pages, one erase block size.
constexpr uint32_t nand_page_size = 2048;
constexpr uint32_t nand_oob_size = 64;
constexpr uint32_t nand_block_size = 128 * 1024;

// The erase block of a NOR layout: the malta board's CFI flash.
constexpr uint32_t nor_block_size = 64 * 1024;

// The chip under a layout, by the stand-in's name for it (chip_name): CFI
// NOR (nor), NOR with ECC units programmed once per erase (nor-ecc), FRAM
// (fram), RAM (ram), NAND (nand) and MLC NAND (nand-mlc). The VM has nor,
// ram (mtdram) and nand: cases on the others are host only.
enum class Chip { nor, nor_ecc, fram, ram, nand, nand_mlc };
const char *chip_name(Chip chip);

// Block or page numbers of a layout key such as "bad=0,3".
struct Marks {
    static constexpr int max = 16;
    uint32_t at[max];
    int n = 0;
    bool has(uint32_t v) const;
};

struct Part {
    char *name = nullptr;
    uint32_t size = 0;
    bool ro = false;
};

struct Layout {
    char *name = nullptr;
    char *text = nullptr; // the table as written: "boot:1M:ro,dev_info:64k"
    Part parts[max_parts];
    int nparts = 0;
    uint32_t total = 0;
    Chip chip = Chip::nor;
    Marks bad;           // bad erase blocks, counted from the chip's start
    Marks ecc_failed;    // pages that read back uncorrectable
    Marks ecc_corrected; // pages that read back with corrected bit flips
    bool nand() const { return chip == Chip::nand || chip == Chip::nand_mlc; }
    bool on_target() const { return chip == Chip::nor || chip == Chip::ram || chip == Chip::nand; }
    uint32_t erasesize() const { return nand() ? nand_block_size : nor_block_size; }
};

// Which op log lines a case's "log" lines are: every line of an op kind
// ("erase"), the n-th line of a kind ("read#2"), or the n-th line of the
// whole log ("#7").
struct LogPick {
    char kind[16] = ""; // empty: any kind
    uint32_t nth = 0;   // 0: every line of the kind
};

struct Patch {
    int part = -1;
    uint32_t offset = 0;
    Bytes bytes;
};

struct Case {
    char *name = nullptr;
    int line = 0; // where the case starts in the file
    int layout = -1;
    uint8_t fill[max_parts]; // initial byte of each partition, 0xff unless set
    Patch *flash = nullptr;  // initial bytes laid over the fill
    int nflash = 0;
    Bytes argv0; // "mtdtext" unless set
    Bytes *args = nullptr;
    int nargs = 0;
    Bytes err;        // expected stderr
    Bytes err_uclibc; // expected stderr under uClibc where it differs
    bool has_err_uclibc = false;
    Bytes err_tokens_uclibc; // stderr as the @ tokens give it under uClibc
    Bytes err_musl;          // expected stderr under musl where it differs
    bool has_err_musl = false;
    Bytes err_tokens_musl; // stderr as the @ tokens give it under musl
    bool has_err_tokens = false;
    int status = 0;
    int status_musl = -1;    // the exit status under musl where it differs
    Patch *expect = nullptr; // expected bytes after; all else as before
    int nexpect = 0;
    char **log = nullptr; // expected stand-in op log, line by line
    int nlog = 0;
    bool has_log = false;
    bool no_log = false;      // "nolog": the whole log is empty
    LogPick *picks = nullptr; // "log-only": the lines the log lines are; none: the whole log
    int npicks = 0;
    char **sim = nullptr; // stand-in settings, KEY=VALUE
    int nsim = 0;
    bool host_only = false; // needs the host stand-in (faults, op logs, ...)
    int after = -1;         // runs on the flash this earlier case left, after a power cycle
    bool nodes_sub = false; // device nodes at /dev/mtd/N only, none at /dev/mtdN
    bool no_proc = false;   // no /proc/mtd at all
    unsigned closed = 0;    // bit n: the tool starts with descriptor n (0-2) closed
};

struct Table {
    Layout *layouts = nullptr;
    int nlayouts = 0;
    Case *cases = nullptr;
    int ncases = 0;
};

// The C libraries the tool is built against: glibc on the host, uClibc-ng
// and musl on the device. Their getopt words differ, and musl's getopt
// stops at the first argument that is not an option where the others go on.
enum class Libc { glibc, uclibc, musl };

// "glibc", "uclibc" or "musl".
bool libc_parse(const char *name, Libc *libc);

// What the case expects from the tool built against libc.
const Bytes &case_stderr(const Case &c, Libc libc);
int case_status(const Case &c, Libc libc);

// Loads path into t; on failure writes "file:line: why" into err.
bool table_load(const char *path, Table *t, char *err, size_t errlen);
void table_free(Table *t);

// Parses "name:size[:ro],..." as the stand-in does (support/parts.h).
bool layout_parse(const char *text, Layout *l, char *err, size_t errlen);

// Parses the KEY=VALUE words after a layout's table (chip=, bad=,
// ecc-failed=, ecc-corrected=) and checks them against its partitions.
bool layout_keys(const char *words, Layout *l, char *err, size_t errlen);

// Marks in keep[] the lines of an op log (lines[0..n)) that case c compares
// with its "log" lines: without "log-only", all of them but the seeks and
// the locks (flock, and the sysfs entry's open and close).
void log_pick(const Case *c, const char *const *lines, int n, bool *keep);

// Whether bytes [from, from + n) of partition p touch an uncorrectable page.
bool unreadable(const Layout *l, int p, uint32_t from, uint32_t n);

// Sets the bytes of the layout's uncorrectable pages inside partition p to
// 0xff: they read back as noise on a real chip, so no image compares them.
void mask_unreadable(const Layout *l, int p, uint8_t *part_bytes);

// "text"*N "more"...: quoted strings with C escapes (\n \t \r \0 \\ \" \xHH),
// each optionally repeated N times, concatenated into out.
bool bytes_parse(const char *p, Bytes &out, char *err, size_t errlen);

// A number as mtdtext::parse_number takes it, up to 32 bits.
bool size_parse(const char *s, const char *end, uint32_t *v);

// The initial and the expected image of a case: the layout's partitions
// back to back. Caller frees with free().
uint8_t *case_image(const Table *t, const Case *c, bool after);

// Byte offset of partition p in its layout's image.
uint32_t part_offset(const Layout *l, int p);

} // namespace cases
