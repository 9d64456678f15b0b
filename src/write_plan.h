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
//    block last: where single bytes are programmed, its span with the
//    record's first byte left 0xff and then its field unit whole; where
//    units are larger, its field unit after all the rest (NAND: the
//    block's pages in one write, in page order).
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

// Whether MEMGETINFO's type is NAND (SLC or MLC): pages programmed in
// order, reads with ECC counters.
bool type_is_nand(uint32_t type);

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

// How a block changes, decided once every byte the decision needs is read.
enum class Method : uint8_t { undecided, none, erase, in_place, overwrite };

// What is known of one block the write touches, the first one at index 0.
// old holds a whole block; want() is the data laid over old, valid where
// the data lies and where old is known. Set up by view_init, brought up to
// date by view_read after each read the plan asks for.
struct BlockView {
    Span data;          // the caller's bytes in this block
    Known cmp;          // the data's bytes, widened to whole units (compare_span)
    Known rest;         // the other bytes of the block
    Method method;      // the plan's choice for the block
    const uint8_t *src; // the caller's bytes: src[0] is the block's byte data.from
    uint8_t *old;       // the block's old bytes, as far as read (see read_room)
    uint8_t *merged;    // the data over old, where the data covers the block in
                        // part; null where it covers it whole
    const uint8_t *want() const { return merged ? merged : src; }
};

// A view of the block whose bytes data are src: nothing read yet. old
// has room for a block; so has merge_room, used only where data covers
// the block in part.
BlockView view_init(const Chip &chip, Span data, const uint8_t *src, uint8_t *old,
                    uint8_t *merge_room);

// The bytes compare_span gives.
Span compare_span(const Chip &chip, Span data);

enum class Action : uint8_t {
    read,      // read span of the block's old bytes
    check_bad, // NAND: stop before any change if the block is bad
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

// Where a read step's bytes go: the compare span's into old; the rest of
// a block the data covers in part straight into merged, under the data
// (old holds the compare span only, then).
uint8_t *read_room(const BlockView &view, const Step &read);

// A read step carried out, into read_room, ok or not: marks its bytes
// known (or failed) and lays what was read under the data.
void view_read(BlockView &view, const Step &read, bool ok);

// What a program step writes, or a read-back expects, at place i of its
// block.
uint8_t fill_byte(const BlockView *views, const Step &s, uint32_t i);

// The bytes a program step writes at its span: the new bytes themselves,
// or room (a block's worth, indexed by place) filled where they differ.
const uint8_t *fill_bytes(const BlockView *views, const Step &s, uint8_t *room);

// True when got (a block, indexed by place) holds the step's fill over its
// span.
bool fill_matches(const BlockView *views, const Step &s, const uint8_t *got);

// Steps a plan of nblocks blocks can take at most.
constexpr uint32_t plan_capacity(uint32_t nblocks) {
    return 12 * nblocks + 8;
}

enum class Verdict : uint8_t {
    reads,      // read the steps' spans (view_read each), then plan again
    change,     // carry out the steps in order
    unchanged,  // every block already holds its bytes: no step
    unreadable, // bytes the write needs can not be read: nothing may change
};

struct Plan {
    Verdict verdict;
    uint32_t steps; // written to the step array
    uint32_t block; // the unreadable one
};

// The next steps for a write whose blocks are described by views. While
// bytes the decision needs are unread, the plan is just those reads; then
// it is the whole change. Each block's method is decided once and kept in
// its view.
Plan write_plan(const Chip &chip, BlockView *views, uint32_t nblocks, Step *steps);

} // namespace mtdtext
