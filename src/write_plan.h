// How a write changes the flash: which blocks, which erases, which spans
// and in which order, decided from the bytes read and the chip alone. No
// I/O here; flash.cpp reads what a plan asks for and carries it out.
//
// The rules, so that a power cut or a failure anywhere leaves the old
// record, the new one or an empty one (a field of erased bytes):
//  * Read first: nothing changes before every block's bytes are read.
//  * If the first block's old field unit is not erased and anything
//    changes, that block is made empty first: erased, or on chips without
//    erase its field unit overwritten with 0xff.
//  * Then every other block that changes, in address order; the first
//    block last, its field unit after all the rest (NAND: the block's pages
//    in one write, in page order).
//  * Programming without an erase (bit-writeable chips, new bytes only
//    clear bits) only where the record reads empty by then.
#pragma once

#include <stdint.h>

namespace mtdtext {

// What a plan needs to know of the chip.
struct Chip {
    uint32_t erasesize;
    uint32_t writesize; // 1 on NOR, RAM and FRAM; the ECC unit on ECC'd NOR; a page on NAND
    uint32_t unit;      // what a program span is aligned to
    bool nand;          // pages programmed in order, once per erase; ECC counters
    bool bit_writeable; // programming can clear bits of programmed bytes
    bool no_erase;      // no erase operation: writes overwrite
};

// The chip from MEMGETINFO's type, flags, erase and write size; false when
// the geometry would break the block arithmetic (sizes not powers of two,
// pages larger than a block).
bool chip_from_info(uint32_t type, uint32_t flags, uint32_t erasesize, uint32_t writesize,
                    Chip *chip);

// A byte range of a block, [from, to).
struct Span {
    uint32_t from;
    uint32_t to;
};

enum class Known : uint8_t { unread, yes, failed };

// What is known of one block the write touches, the first one at index 0.
// old and want hold a whole block each; want is the data laid over old,
// valid where the data lies and where old is known.
struct BlockView {
    Span data;  // the caller's bytes in this block
    Known cmp;  // the data's bytes, widened to whole units (compare_span)
    Known rest; // the other bytes of the block
    const uint8_t *old;
    const uint8_t *want;
};

// The bytes of the block read to compare: the data widened to whole units.
Span compare_span(const Chip &chip, Span data);

enum class Action : uint8_t {
    read,       // read span of the block's old bytes
    unreadable, // a block covered in part can not be read: stop, nothing changed
    check_bad,  // NAND: stop before any change if the block is bad
    erase,
    program, // program span with the fill
    verify,  // read span back, compare with the fill
};

// What a program step writes, and what its read-back expects.
enum class Fill : uint8_t {
    want,             // the block's new bytes
    want_head_erased, // the new bytes, with the record's first byte left 0xff
    erased,           // 0xff: a field unit blanked on a chip without erase
};

struct Step {
    Action action;
    Fill fill;
    uint32_t block; // index into the views
    Span span;
};

// Steps a plan of nblocks blocks can take at most.
constexpr uint32_t plan_capacity(uint32_t nblocks) {
    return 12 * nblocks + 8;
}

// The next steps for a write whose blocks are described by views. While
// bytes the decision needs are unread, the plan is just those reads (the
// caller reads them and asks again); then it is the whole change, or one
// unreadable step, or nothing when every block already holds its bytes.
// Returns the number of steps written to steps.
uint32_t write_plan(const Chip &chip, const BlockView *views, uint32_t nblocks, Step *steps);

} // namespace mtdtext
