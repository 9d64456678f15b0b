// Shared by the hardening tests: the flash they run on, the stand-in's op
// log read back as operations, what became of each erase block, and plain
// text tables for the test output.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "run_tool.h"

namespace hardening {

struct Part {
    std::string name;
    uint32_t size;
    uint32_t offset; // in the image
};

struct Layout {
    Layout(uint32_t erasesize, std::vector<std::pair<std::string, uint32_t>> parts);
    uint32_t erasesize;
    std::vector<Part> parts;

    std::string table() const;      // MTDSIM_PARTS
    std::string erase_text() const; // MTDSIM_ERASESIZE
    uint32_t total() const;
    int index(const std::string &name) const;
    const Part &part(const std::string &name) const;
    std::vector<std::pair<std::string, uint32_t>> sizes() const; // for image_diff
};

// Bytes that differ between blocks and from any text the tests write, so
// a block left alone, erased, rewritten or written somewhere else can be
// told apart. Never 0x00 or 0xff.
std::vector<uint8_t> patterned(size_t n);

// The record as stored: the payload length in "%x" digits, zero bytes after
// them up to 8 bytes, the text, two zero bytes.
std::string record(const std::string &text);

// What -w prints before it writes: "content=TEXT\nbuf=DIGITS\n".
std::string write_lines(const std::string &text);

// The flash chips the tests run on: NOR programming ANDs, byte by byte;
// ECC'd NOR programs each 16-byte unit once per erase; FRAM has no erase
// and overwrites; NAND takes whole pages, once per erase, and counts ECC
// failures.
struct Chip {
    const char *name;
    uint32_t erasesize;
    bool nand;
    const char *type;   // MTDSIM_TYPE, or nullptr for the default (NOR)
    uint32_t writesize; // what the driver programs at once: a page on NAND
    bool bit_writeable; // MTD_BIT_WRITEABLE: the tool widens spans to 8-byte words
    bool erases;        // false on MTD_NO_ERASE chips
    std::vector<std::pair<std::string, std::string>> env() const; // MTDSIM_* settings
    // The unit the tool programs the record's first bytes in (the length
    // field's unit).
    uint32_t field_unit() const { return bit_writeable && writesize < 8 ? 8 : writesize; }
};
// Plain constants, so other files' tables may use them while they start up.
extern const Chip nor_chip;     // 64 KiB blocks
extern const Chip nor_ecc_chip; // 64 KiB blocks, 16-byte units
extern const Chip fram_chip;    // 64 KiB "blocks"
extern const Chip nand_chip;    // 128 KiB blocks of 2 KiB pages

// The same kind of chip with other blocks (and, on NAND, pages).
Chip resized(const Chip &c, uint32_t erasesize, uint32_t page = 0);

// True in a sanitizer build of the tests (and so of the tool).
bool under_sanitizer();

void put(std::vector<uint8_t> &image, uint32_t at, const std::string &bytes);

// A run of the tool under the stand-in with the given partition table.
hosttest::Setup setup_for(const Layout &layout, const std::vector<uint8_t> &image,
                          const std::vector<std::string> &args);

// One line of the stand-in's op log.
struct Op {
    std::string line;
    std::string kind;           // proc, open, getinfo, erase, seek, read, write, close, cut, ...
    std::string head;           // the line without " = result"
    std::string result;         // "ok", a number or an errno name
    std::string dev;            // "mtd1" for device operations
    std::string path;           // open: the node
    std::vector<uint64_t> nums; // erase: start length; read/write: position length; seek: offset
};
Op parse_op(const std::string &line);
std::vector<Op> parse_log(const std::vector<std::string> &log);

// What an erase block holds after a run, against what it held before and
// what a finished run leaves in it.
// headless: the new bytes, but the first few still erased: what a
// bit-writeable chip holds before the write of the record's head.
enum class Block { old, erased, fresh, headless, partial, other };
const char *block_name(Block b);
Block block_state(const uint8_t *now, const uint8_t *old, const uint8_t *fresh, size_t n);

// The blocks of a partition, one word each ("b0 erased b1 new ..."),
// leaving out blocks that are as they were and that a finished run does
// not change either.
std::string blocks_text(const Layout &layout, const std::string &part,
                        const std::vector<uint8_t> &now, const std::vector<uint8_t> &old,
                        const std::vector<uint8_t> &fresh);

// True when every byte outside [from, to) is as it was.
bool unchanged_outside(const std::vector<uint8_t> &now, const std::vector<uint8_t> &old,
                       size_t from, size_t to);

// Readable, bounded: long runs of one byte are counted ("m"*65536).
std::string brief(const std::string &bytes, size_t max = 60);

class Table {
public:
    explicit Table(std::vector<std::string> head) : head_(std::move(head)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void print(std::ostream &os) const;

private:
    std::vector<std::string> head_;
    std::vector<std::vector<std::string>> rows_;
};

} // namespace hardening
