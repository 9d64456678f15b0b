#include "write_plan.h"

#include <mtd/mtd-user.h>
#include <stddef.h>
#include <string.h>

#include "word_scan.h"

namespace mtdtext {

namespace {

// NOR drivers program whole bus words and fill the rest of a partial word
// with 0xff: real NOR keeps those bytes, but flash (or an emulator) that
// overwrites instead of ANDing loses them. Spans on bit-writeable flash
// therefore cover whole words of up to this many bytes; programming a byte
// with the value it holds changes nothing.
constexpr uint32_t bus_word_max = 8;

bool power_of_two(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

uint32_t round_down(uint32_t v, uint32_t unit) {
    return v & ~(unit - 1);
}
uint32_t round_up(uint32_t v, uint32_t unit) {
    return (v + unit - 1) & ~(unit - 1);
}

bool empty(Span s) {
    return s.to <= s.from;
}

bool all_erased(const uint8_t *p, Span s) {
    return first_not_erased(p, s.from, s.to) == s.to;
}

// The smallest unit-aligned span of s holding every byte where a and b
// differ; empty when they agree.
Span differing(const uint8_t *a, const uint8_t *b, Span s, uint32_t unit) {
    const uint32_t first = first_differing(a, b, s.from, s.to);
    uint32_t last = s.to;
    while (last > first && a[last - 1] == b[last - 1])
        --last;
    if (first == last)
        return {0, 0};
    return {round_down(first, unit), round_up(last, unit)};
}

// The unit-aligned span of the block holding every byte of want that is
// not 0xff: what an erased block needs programmed.
Span not_erased(const uint8_t *want, uint32_t size, uint32_t unit) {
    const uint32_t first = first_not_erased(want, 0, size);
    if (first == size)
        return {0, 0};
    return {round_down(first, unit), round_up(end_not_erased(want, first, size), unit)};
}

bool whole(const Chip &chip, const BlockView &v) {
    return v.data.from == 0 && v.data.to == chip.erasesize;
}

// The first block's field unit: where the record's length lies.
Span field_of(const Chip &chip, const BlockView &first) {
    const uint32_t from = round_down(first.data.from, chip.unit);
    return {from, from + chip.unit};
}

// How the first block was made empty before the other blocks changed.
enum class Emptied : uint8_t { no, erased, blanked };

class Planner {
public:
    Planner(const Chip &chip, BlockView *views, uint32_t nblocks, Step *steps)
        : chip_(chip), views_(views), n_(nblocks), steps_(steps), field_(field_of(chip, views[0])) {
    }

    Plan plan();

private:
    void add(Action a, uint32_t b, Span s, Fill f = Fill::want) { steps_[count_++] = {a, f, b, s}; }
    void program(uint32_t b, Span s, Fill f = Fill::want) {
        if (empty(s))
            return;
        add(Action::program, b, s, f);
        add(Action::verify, b, s, f);
    }
    bool known(uint32_t b) const { return views_[b].cmp == Known::yes; }
    bool tail_needs_read_back(uint32_t b, Span tail) const;
    bool decide();
    void block(uint32_t b, Emptied emptied);
    Plan verdict(Verdict v, uint32_t block = 0) const { return {v, count_, block}; }

    const Chip &chip_;
    BlockView *views_;
    const uint32_t n_;
    Step *steps_;
    const Span field_;
    uint32_t count_ = 0;
};

// Each block's method, from its compare span's bytes; false when no block
// changes at all.
bool Planner::decide() {
    const bool reads_empty = known(0) && all_erased(views_[0].old, field_);
    bool changes = false;
    for (uint32_t b = 0; b < n_; ++b) {
        BlockView &v = views_[b];
        const Span cmp = compare_span(chip_, v.data);
        const bool differs = !known(b) || !empty(differing(v.old, v.want(), cmp, 1));
        changes = changes || differs;
        if (!differs && !(b == 0 && !reads_empty))
            v.method = Method::none;
        else if (chip_.no_erase)
            v.method = Method::overwrite;
        else if (chip_.bit_writeable && known(b) && (b != 0 || reads_empty) &&
                 only_clears_bits(v.old, v.want(), cmp.from, cmp.to))
            v.method = Method::in_place;
        else
            v.method = Method::erase;
    }
    return changes;
}

// Whether tail (bytes of block b that the new contents leave 0xff) is read
// back after b's erase: an erase that did not take shows only where the
// old bytes were not 0xff already. Where the data covers the block in
// part, the new bytes outside the data are the old ones, so only the
// data's place needs looking at; bytes not read count as not erased.
bool Planner::tail_needs_read_back(uint32_t b, Span tail) const {
    const BlockView &v = views_[b];
    if (empty(tail))
        return false;
    if (!known(b) || !(whole(chip_, v) || v.rest == Known::yes))
        return true;
    const Span look = v.merged ? Span{tail.from > v.data.from ? tail.from : v.data.from,
                                      tail.to < v.data.to ? tail.to : v.data.to}
                               : tail;
    return !empty(look) && !all_erased(v.old, look);
}

// The steps of one block, after emptied was done to it.
void Planner::block(uint32_t b, Emptied emptied) {
    const BlockView &v = views_[b];
    const uint8_t *want = v.want();
    const uint32_t size = chip_.erasesize;
    Span span;
    if (v.method == Method::erase) {
        if (emptied != Emptied::erased)
            add(Action::erase, b, {0, size});
        span = not_erased(want, size, chip_.unit);
    } else if (!known(b)) {
        span = {0, size}; // overwritten whole: the old bytes are unknown
    } else {
        span = differing(v.old, want, compare_span(chip_, v.data), chip_.unit);
        // A blanked field unit reads 0xff; it must be programmed again
        // wherever the new bytes are not 0xff.
        if (emptied == Emptied::blanked && !all_erased(want, field_)) {
            if (empty(span) || field_.from < span.from)
                span.from = field_.from;
            if (empty(span) || field_.to > span.to)
                span.to = field_.to;
        }
    }

    // The record becomes valid last, after the rest of the first block
    // reads back right; not on NAND, whose pages go in order. Where single
    // bytes are programmed, the span goes with the record's first byte
    // left 0xff and then the field unit whole, so that a cut never leaves
    // some digits of the length; larger units are programmed once per
    // erase, the field unit after the rest.
    const uint32_t head = views_[0].data.from;
    const bool first =
        b == 0 && !chip_.nand && !empty(span) && field_.from >= span.from && field_.to <= span.to;
    const bool head_last =
        first && chip_.bit_writeable && chip_.writesize == 1 && want[head] != 0xff;
    const bool field_last = first && !head_last;
    if (head_last) {
        program(b, span, Fill::want_head_erased);
    } else if (field_last) {
        program(b, {span.from, field_.from});
        program(b, {field_.to, span.to});
    } else {
        program(b, span);
    }

    // The tails around the span must read erased after the erase.
    if (v.method == Method::erase) {
        const Span tails[2] = {{0, empty(span) ? size : span.from},
                               {empty(span) ? size : span.to, size}};
        for (const Span &t : tails)
            if (tail_needs_read_back(b, t))
                add(Action::verify, b, t);
    }

    if (head_last || field_last)
        program(b, field_);
}

Plan Planner::plan() {
    // Read first: the data's bytes of every block.
    for (uint32_t b = 0; b < n_; ++b)
        if (views_[b].cmp == Known::unread)
            add(Action::read, b, compare_span(chip_, views_[b].data));
    if (count_)
        return verdict(Verdict::reads);
    for (uint32_t b = 0; b < n_; ++b)
        if (views_[b].cmp == Known::failed && !whole(chip_, views_[b]))
            return verdict(Verdict::unreadable, b);

    // Decided once, when the data's bytes are in: a plan asked again after
    // the merge reads below found a change the first time.
    if (views_[0].method == Method::undecided && !decide())
        return verdict(Verdict::unchanged);

    // A block merged over its old bytes needs them all.
    for (uint32_t b = 0; b < n_; ++b) {
        const BlockView &v = views_[b];
        if (v.method != Method::erase || whole(chip_, v) || v.rest == Known::yes)
            continue;
        if (v.rest == Known::failed) {
            count_ = 0;
            return verdict(Verdict::unreadable, b);
        }
        const Span cmp = compare_span(chip_, v.data);
        if (cmp.from > 0)
            add(Action::read, b, {0, cmp.from});
        if (cmp.to < chip_.erasesize)
            add(Action::read, b, {cmp.to, chip_.erasesize});
    }
    if (count_)
        return verdict(Verdict::reads);

    if (chip_.nand)
        for (uint32_t b = 0; b < n_; ++b)
            if (views_[b].method != Method::none)
                add(Action::check_bad, b, {0, chip_.erasesize});

    Emptied emptied = Emptied::no;
    if (!(known(0) && all_erased(views_[0].old, field_))) {
        if (chip_.no_erase) {
            program(0, field_, Fill::erased);
            emptied = Emptied::blanked;
        } else {
            // A chip that ignores the erase (block protection, wear) would
            // leave the old length over what comes next.
            add(Action::erase, 0, {0, chip_.erasesize});
            add(Action::verify, 0, field_, Fill::erased);
            emptied = Emptied::erased;
        }
    }
    for (uint32_t b = 1; b < n_; ++b)
        if (views_[b].method != Method::none)
            block(b, Emptied::no);
    if (views_[0].method != Method::none)
        block(0, emptied);
    return verdict(Verdict::change);
}

} // namespace

bool type_is_nand(uint32_t type) {
    return type == MTD_NANDFLASH || type == MTD_MLCNANDFLASH;
}

bool chip_from_info(uint32_t type, uint32_t flags, uint32_t erasesize, uint32_t writesize,
                    Chip *chip) {
    if (writesize == 0)
        writesize = 1;
    if (!power_of_two(erasesize) || !power_of_two(writesize) || writesize > erasesize)
        return false;
    chip->erasesize = erasesize;
    chip->writesize = writesize;
    chip->nand = type_is_nand(type);
    chip->bit_writeable = (flags & MTD_BIT_WRITEABLE) != 0;
    chip->no_erase = (flags & MTD_NO_ERASE) != 0;
    chip->unit = writesize;
    if (chip->bit_writeable && chip->unit < bus_word_max)
        chip->unit = bus_word_max < erasesize ? bus_word_max : erasesize;
    return true;
}

Span compare_span(const Chip &chip, Span data) {
    const uint32_t to = round_up(data.to, chip.unit);
    return {round_down(data.from, chip.unit), to < chip.erasesize ? to : chip.erasesize};
}

BlockView view_init(const Chip &chip, Span data, const uint8_t *src, uint8_t *old,
                    uint8_t *merge_room) {
    BlockView v;
    v.data = data;
    v.cmp = Known::unread;
    v.method = Method::undecided;
    v.src = src;
    v.old = old;
    if (data.from == 0 && data.to == chip.erasesize) {
        v.rest = Known::yes;
        v.merged = nullptr;
    } else {
        v.rest = Known::unread;
        v.merged = merge_room;
        memcpy(merge_room + data.from, src, data.to - data.from);
    }
    return v;
}

uint8_t *read_room(const BlockView &v, const Step &read) {
    return (v.cmp == Known::unread || !v.merged ? v.old : v.merged) + read.span.from;
}

void view_read(BlockView &v, const Step &read, bool ok) {
    // The compare span comes first; a failure of either of the rest's two
    // spans stands.
    const bool compared = v.cmp == Known::unread;
    Known &known = compared ? v.cmp : v.rest;
    if (known != Known::failed)
        known = ok ? Known::yes : Known::failed;
    if (!ok || !v.merged || !compared)
        return;
    // The compare span's bytes beyond the data, at most a unit each side.
    const Span s = read.span;
    for (uint32_t i = s.from; i < v.data.from; ++i)
        v.merged[i] = v.old[i];
    for (uint32_t i = v.data.to; i < s.to; ++i)
        v.merged[i] = v.old[i];
}

uint8_t fill_byte(const BlockView *views, const Step &s, uint32_t i) {
    if (s.fill == Fill::erased ||
        (s.fill == Fill::want_head_erased && s.block == 0 && i == views[0].data.from))
        return 0xff;
    return views[s.block].want()[i];
}

const uint8_t *fill_bytes(const BlockView *views, const Step &s, uint8_t *room) {
    const uint8_t *want = views[s.block].want();
    const uint32_t n = s.span.to - s.span.from;
    if (s.fill == Fill::want)
        return want + s.span.from;
    if (s.fill == Fill::erased) {
        memset(room + s.span.from, 0xff, n);
    } else {
        memcpy(room + s.span.from, want + s.span.from, n);
        const uint32_t head = views[0].data.from;
        if (s.block == 0 && head >= s.span.from && head < s.span.to)
            room[head] = 0xff;
    }
    return room + s.span.from;
}

bool fill_matches(const BlockView *views, const Step &s, const uint8_t *got) {
    if (s.fill == Fill::erased)
        return all_erased(got, s.span);
    const uint8_t *want = views[s.block].want();
    const uint32_t first = first_differing(got, want, s.span.from, s.span.to);
    if (first == s.span.to)
        return true;
    // The one place allowed to differ: the record's first byte, left 0xff.
    return s.fill == Fill::want_head_erased && s.block == 0 && first == views[0].data.from &&
           got[first] == 0xff && first_differing(got, want, first + 1, s.span.to) == s.span.to;
}

Plan write_plan(const Chip &chip, BlockView *views, uint32_t nblocks, Step *steps) {
    if (nblocks == 0)
        return {Verdict::unchanged, 0, 0};
    return Planner(chip, views, nblocks, steps).plan();
}

} // namespace mtdtext
