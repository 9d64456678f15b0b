#include "write_plan.h"

#include <mtd/mtd-user.h>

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
    for (uint32_t i = s.from; i < s.to; ++i)
        if (p[i] != 0xff)
            return false;
    return true;
}

// The smallest unit-aligned span of s holding every byte where a and b
// differ; empty when they agree.
Span differing(const uint8_t *a, const uint8_t *b, Span s, uint32_t unit) {
    uint32_t first = s.from, last = s.to;
    while (first < last && a[first] == b[first])
        ++first;
    while (last > first && a[last - 1] == b[last - 1])
        --last;
    if (first == last)
        return {0, 0};
    return {round_down(first, unit), round_up(last, unit)};
}

// The unit-aligned span of the block holding every byte of want that is
// not 0xff: what an erased block needs programmed.
Span not_erased(const uint8_t *want, uint32_t size, uint32_t unit) {
    uint32_t first = 0, last = size;
    while (first < last && want[first] == 0xff)
        ++first;
    while (last > first && want[last - 1] == 0xff)
        --last;
    if (first == last)
        return {0, 0};
    return {round_down(first, unit), round_up(last, unit)};
}

// True when programming want over old only has to clear bits.
bool only_clears_bits(const uint8_t *old, const uint8_t *want, Span s) {
    for (uint32_t i = s.from; i < s.to; ++i)
        if (want[i] & ~old[i])
            return false;
    return true;
}

enum class Method : uint8_t { none, erase, in_place, overwrite };

bool whole(const Chip &chip, const BlockView &v) {
    return v.data.from == 0 && v.data.to == chip.erasesize;
}

class Planner {
public:
    Planner(const Chip &chip, const BlockView *views, uint32_t nblocks, Step *steps)
        : chip_(chip), views_(views), n_(nblocks), steps_(steps) {}

    uint32_t plan();

private:
    void add(Action a, uint32_t b, Span s, Fill f = Fill::want) { steps_[count_++] = {a, f, b, s}; }
    void program(uint32_t b, Span s, Fill f = Fill::want) {
        if (empty(s))
            return;
        add(Action::program, b, s, f);
        add(Action::verify, b, s, f);
    }
    bool known(uint32_t b) const { return views_[b].cmp == Known::yes; }
    void block(uint32_t b, Method m, bool erased, bool blanked);

    const Chip &chip_;
    const BlockView *views_;
    uint32_t n_;
    Step *steps_;
    uint32_t count_ = 0;
    Span field_ = {0, 0}; // the first block's field unit
};

// The steps of one block, whose method is m; erased: the block was erased
// already, blanked: its field unit was overwritten with 0xff already.
void Planner::block(uint32_t b, Method m, bool erased, bool blanked) {
    const BlockView &v = views_[b];
    const uint32_t size = chip_.erasesize;
    const Span cmp = compare_span(chip_, v.data);
    Span span;
    if (m == Method::erase) {
        if (!erased)
            add(Action::erase, b, {0, size});
        span = not_erased(v.want, size, chip_.unit);
    } else if (!known(b)) {
        span = {0, size}; // overwritten whole: the old bytes are unknown
    } else {
        span = differing(v.old, v.want, cmp, chip_.unit);
        if (blanked) {
            // The field unit now reads 0xff; it must be programmed again
            // wherever the new bytes are not 0xff.
            if (!all_erased(v.want, field_)) {
                if (empty(span) || field_.from < span.from)
                    span.from = field_.from;
                if (empty(span) || field_.to > span.to)
                    span.to = field_.to;
            }
        }
    }

    // The field unit of the first block goes last, after the rest of the
    // block reads back right; not on NAND, whose pages go in order.
    const bool field_last =
        b == 0 && !chip_.nand && !empty(span) && field_.from >= span.from && field_.to <= span.to;
    if (field_last) {
        program(b, {span.from, field_.from});
        program(b, {field_.to, span.to});
    } else {
        program(b, span);
    }

    // An erase that did not take shows only where the old bytes were not
    // 0xff already.
    if (m == Method::erase) {
        const Span tails[2] = {{0, empty(span) ? size : span.from},
                               {empty(span) ? size : span.to, size}};
        for (const Span &t : tails)
            if (!empty(t) &&
                (!(known(b) && (whole(chip_, v) || v.rest == Known::yes)) || !all_erased(v.old, t)))
                add(Action::verify, b, t);
    }

    if (field_last) {
        // Where single bytes are programmed, a cut inside the unit would
        // leave some digits of the length: the record's first byte becomes
        // valid last. Larger units are programmed once per erase.
        const uint32_t head = views_[0].data.from;
        if (chip_.writesize == 1 && field_.to - field_.from > 1 && v.want[head] != 0xff)
            program(b, field_, Fill::want_head_erased);
        program(b, field_);
    }
}

uint32_t Planner::plan() {
    // Read first: the data's bytes of every block.
    for (uint32_t b = 0; b < n_; ++b)
        if (views_[b].cmp == Known::unread)
            add(Action::read, b, compare_span(chip_, views_[b].data));
    if (count_)
        return count_;
    for (uint32_t b = 0; b < n_; ++b)
        if (views_[b].cmp == Known::failed && !whole(chip_, views_[b])) {
            add(Action::unreadable, b, {0, 0});
            return count_;
        }

    bool changes = false;
    for (uint32_t b = 0; b < n_ && !changes; ++b) {
        const Span cmp = compare_span(chip_, views_[b].data);
        changes = !known(b) || !empty(differing(views_[b].old, views_[b].want, cmp, 1));
    }
    if (!changes)
        return 0;

    const uint32_t head = views_[0].data.from;
    field_.from = round_down(head, chip_.unit);
    field_.to = field_.from + chip_.unit;
    const bool reads_empty = known(0) && all_erased(views_[0].old, field_);

    // How each block changes.
    auto method_of = [&](uint32_t b) {
        const BlockView &v = views_[b];
        const Span cmp = compare_span(chip_, v.data);
        const bool differs = !known(b) || !empty(differing(v.old, v.want, cmp, 1));
        if (!differs && !(b == 0 && !reads_empty))
            return Method::none;
        if (chip_.no_erase)
            return Method::overwrite;
        if (chip_.bit_writeable && known(b) && only_clears_bits(v.old, v.want, cmp) &&
            (b != 0 || reads_empty))
            return Method::in_place;
        return Method::erase;
    };

    // A block merged over its old bytes needs them all.
    for (uint32_t b = 0; b < n_; ++b) {
        const BlockView &v = views_[b];
        if (method_of(b) != Method::erase || whole(chip_, v) || v.rest == Known::yes)
            continue;
        if (v.rest == Known::failed) {
            count_ = 0;
            add(Action::unreadable, b, {0, 0});
            return count_;
        }
        const Span cmp = compare_span(chip_, v.data);
        if (cmp.from > 0)
            add(Action::read, b, {0, cmp.from});
        if (cmp.to < chip_.erasesize)
            add(Action::read, b, {cmp.to, chip_.erasesize});
    }
    if (count_)
        return count_;

    if (chip_.nand)
        for (uint32_t b = 0; b < n_; ++b)
            if (method_of(b) != Method::none)
                add(Action::check_bad, b, {0, chip_.erasesize});

    const Method first = method_of(0);
    bool erased = false, blanked = false;
    if (!reads_empty) {
        if (chip_.no_erase) {
            program(0, field_, Fill::erased);
            blanked = true;
        } else {
            // A chip that ignores the erase (block protection, wear) would
            // leave the old length over what comes next.
            add(Action::erase, 0, {0, chip_.erasesize});
            add(Action::verify, 0, field_, Fill::erased);
            erased = true;
        }
    }
    for (uint32_t b = 1; b < n_; ++b) {
        const Method m = method_of(b);
        if (m != Method::none)
            block(b, m, false, false);
    }
    if (first != Method::none)
        block(0, first, erased, blanked);
    return count_;
}

} // namespace

bool chip_from_info(uint32_t type, uint32_t flags, uint32_t erasesize, uint32_t writesize,
                    Chip *chip) {
    if (writesize == 0)
        writesize = 1;
    if (!power_of_two(erasesize) || !power_of_two(writesize) || writesize > erasesize)
        return false;
    chip->erasesize = erasesize;
    chip->writesize = writesize;
    chip->nand = type == MTD_NANDFLASH || type == MTD_MLCNANDFLASH;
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

uint32_t write_plan(const Chip &chip, const BlockView *views, uint32_t nblocks, Step *steps) {
    if (nblocks == 0)
        return 0;
    return Planner(chip, views, nblocks, steps).plan();
}

} // namespace mtdtext
