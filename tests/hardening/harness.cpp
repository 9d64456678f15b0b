/*
 * Builds flash images and run setups for tests, then turns what a run leaves behind into short
 * text. A Layout places partitions back to back in one image; patterned() can fill that image, and
 * put() overlays bytes such as those from record(). setup_for() packs layout, image and arguments
 * for a run, while Chip::env() gives the chip's settings separately. Afterwards parse_log() splits
 * log lines into Ops, and blocks_text() compares the images before, after and as expected, block
 * by block. The functions share no mutable state.
 */
#include "harness.h"

#include "chip_kinds.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace hardening {

Layout::Layout(uint32_t es, std::vector<std::pair<std::string, uint32_t>> list) : erasesize(es) {
    uint32_t at = 0;
    for (const auto &p : list) {
        // Offsets accumulate, so partitions are contiguous from 0: sizes 0x10000 and 0x20000 get
        // offsets 0 and 0x10000. total() relies on this when it takes the end of the last part as
        // the whole size.
        parts.push_back(Part{p.first, p.second, at});
        at += p.second;
    }
}

std::string Layout::table() const {
    std::string s;
    for (const Part &p : parts)
        s += (s.empty() ? "" : ",") + p.name + ":" + std::to_string(p.size);
    return s;
}

std::string Layout::erase_text() const {
    return std::to_string(erasesize);
}

uint32_t Layout::total() const {
    return parts.empty() ? 0 : parts.back().offset + parts.back().size;
}

// The first match wins if names repeat. An unknown name throws, so part() can cast the result to
// an unsigned index without checking it.
int Layout::index(const std::string &name) const {
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i].name == name)
            return static_cast<int>(i);
    throw std::logic_error("no partition " + name);
}

const Part &Layout::part(const std::string &name) const {
    return parts[static_cast<size_t>(index(name))];
}

std::vector<std::pair<std::string, uint32_t>> Layout::sizes() const {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const Part &p : parts)
        out.push_back({p.name, p.size});
    return out;
}

std::vector<uint8_t> patterned(size_t n) {
    std::vector<uint8_t> v(n);
    // The seed must not be zero, since xorshift would then yield zeros forever. Being fixed, it
    // gives the same bytes on every call, so a shorter pattern is a prefix of a longer one.
    uint32_t x = 0x9e3779b9u;
    for (size_t i = 0; i < n; ++i) {
        // xorshift: no period a block could line up with.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        uint8_t b = static_cast<uint8_t>(x);
        v[i] = b == 0x00 || b == 0xff ? 0x5a : b;
    }
    return v;
}

namespace {

std::string length_field(const std::string &text) {
    char field[16];
    // The 2 counts the zero bytes that record() appends: 14 characters of text give 16, written
    // "10".
    snprintf(field, sizeof field, "%zx", text.size() + 2);
    return field;
}

} // namespace

std::string record(const std::string &text) {
    std::string rec = length_field(text);
    // Pads the digits with zero bytes so that the text starts at offset 8. A 3-byte text makes a
    // 13-byte record: 8 + 3 + 2.
    rec.resize(8, '\0');
    rec += text;
    rec += std::string(2, '\0');
    return rec;
}

std::string write_lines(const std::string &text) {
    return "content=" + text + "\nbuf=" + length_field(text) + "\n";
}

namespace {

// Being constexpr, it lets the chips below be initialized at compile time when the kinds are
// constants too, ahead of other files' dynamic initializers.
constexpr Chip chip_of(const support::ChipKind &k, uint32_t erasesize) {
    return {k.name,
            erasesize,
            support::is_nand(k),
            k.sim_type,
            k.writesize,
            support::bit_writeable(k),
            support::erases(k)};
}

} // namespace

const Chip nor_chip = chip_of(support::nor_kind, 64 * 1024);
const Chip nor_ecc_chip = chip_of(support::nor_ecc_kind, 64 * 1024);
const Chip fram_chip = chip_of(support::fram_kind, 64 * 1024);
const Chip nand_chip = chip_of(support::nand_kind, 128 * 1024);

std::vector<std::pair<std::string, std::string>> Chip::env() const {
    std::vector<std::pair<std::string, std::string>> e;
    if (type)
        e.push_back({"MTDSIM_TYPE", type});
    if (nand)
        e.push_back({"MTDSIM_PAGE_SIZE", std::to_string(writesize)});
    return e;
}

Chip resized(const Chip &c, uint32_t erasesize, uint32_t page) {
    Chip r = c;
    r.erasesize = erasesize;
    // A page of 0 keeps the write size of the chip copied.
    if (page)
        r.writesize = page;
    return r;
}

bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Overwrites in place and never grows the image, so at plus the length of bytes must fit within
// it.
void put(std::vector<uint8_t> &image, uint32_t at, const std::string &bytes) {
    std::copy(bytes.begin(), bytes.end(), image.begin() + at);
}

hosttest::Setup setup_for(const Layout &layout, const std::vector<uint8_t> &image,
                          const std::vector<std::string> &args) {
    hosttest::Setup s;
    s.parts = layout.table();
    s.erasesize = layout.erase_text();
    s.image = image;
    s.args = args;
    return s;
}

Op parse_op(const std::string &line) {
    Op op;
    op.line = line;
    // Splits at the last " = ", so an earlier one stays in the head. "write mtd1 0 8 = 8" gives
    // kind write, dev mtd1, nums {0, 8} and result "8".
    const size_t eq = line.rfind(" = ");
    op.head = eq == std::string::npos ? line : line.substr(0, eq);
    op.result = eq == std::string::npos ? "" : line.substr(eq + 3);
    std::istringstream in(op.head);
    in >> op.kind;
    if (op.kind == "open") {
        in >> op.path;
    } else if (op.kind != "proc" && op.kind != "cut") {
        in >> op.dev;
        // Stops at the first token that does not parse as a number.
        for (uint64_t v; in >> v;)
            op.nums.push_back(v);
    }
    return op;
}

std::vector<Op> parse_log(const std::vector<std::string> &log) {
    std::vector<Op> ops;
    for (const std::string &l : log)
        ops.push_back(parse_op(l));
    return ops;
}

const char *block_name(Block b) {
    switch (b) {
    case Block::old:
        return "old";
    case Block::erased:
        return "erased";
    case Block::fresh:
        return "new";
    case Block::headless:
        return "new-but-head-erased";
    case Block::partial:
        return "partly-written";
    case Block::other:
        return "CORRUPT";
    }
    return "?";
}

// The order of the tests decides ties: a block whose old and fresh bytes are equal reports old.
// With fresh 01 02 03 04, ff ff 03 04 is headless, 01 02 ff ff is partial and ff ff ff ff is
// erased.
Block block_state(const uint8_t *now, const uint8_t *old, const uint8_t *fresh, size_t n) {
    if (!memcmp(now, old, n))
        return Block::old;
    if (!memcmp(now, fresh, n))
        return Block::fresh;
    size_t head = 0;
    while (head < n && now[head] == 0xff)
        ++head;
    // head < n keeps a fully erased block out of this case, as there would be no bytes left to
    // compare.
    if (head > 0 && head < n && !memcmp(now + head, fresh + head, n - head))
        return Block::headless;
    size_t i = 0;
    while (i < n && now[i] == fresh[i])
        ++i;
    // i is the length of the prefix already written, and it is below n here because a full match
    // returned earlier.
    if (std::all_of(now + i, now + n, [](uint8_t b) { return b == 0xff; }))
        return i == 0 ? Block::erased : Block::partial;
    return Block::other;
}

std::string blocks_text(const Layout &layout, const std::string &name,
                        const std::vector<uint8_t> &now, const std::vector<uint8_t> &old,
                        const std::vector<uint8_t> &fresh) {
    const Part &p = layout.part(name);
    std::string out;
    // Partition sizes should be multiples of the erase size, as each comparison covers a whole
    // block.
    for (uint32_t b = 0; b * layout.erasesize < p.size; ++b) {
        const size_t at = p.offset + b * layout.erasesize;
        const Block s = block_state(&now[at], &old[at], &fresh[at], layout.erasesize);
        const bool touched = memcmp(&old[at], &fresh[at], layout.erasesize) != 0;
        // An old block is still listed when a finished run would have changed it, which shows work
        // not yet done.
        if (s == Block::old && !touched)
            continue;
        out += (out.empty() ? "b" : " b") + std::to_string(b) + " " + block_name(s);
    }
    return out.empty() ? "unchanged" : out;
}

bool unchanged_outside(const std::vector<uint8_t> &now, const std::vector<uint8_t> &old,
                       size_t from, size_t to) {
    // The size check comes first because std::equal takes its length from old alone. Callers must
    // keep from <= to <= old.size().
    return now.size() == old.size() && std::equal(old.begin(), old.begin() + from, now.begin()) &&
           std::equal(old.begin() + to, old.end(), now.begin() + to);
}

std::string brief(const std::string &bytes, size_t max) {
    std::string out;
    std::string lit;
    auto flush = [&] {
        if (!lit.empty())
            out += (out.empty() ? "\"" : " \"") + hosttest::escape(lit) + "\"";
        lit.clear();
    };
    for (size_t i = 0; i < bytes.size();) {
        size_t j = i;
        while (j < bytes.size() && bytes[j] == bytes[i])
            ++j;
        // Runs under 8 bytes collect in lit, which is flushed before a counted run to keep the
        // order: "ab" followed by ten m's becomes "ab" "m"*10.
        if (j - i >= 8) {
            flush();
            out += (out.empty() ? "\"" : " \"") + hosttest::escape(bytes.substr(i, 1)) + "\"*" +
                   std::to_string(j - i);
        } else {
            lit += bytes.substr(i, j - i);
        }
        i = j;
    }
    flush();
    if (out.empty())
        out = "\"\"";
    if (out.size() > max)
        out = out.substr(0, max - 3) + "...";
    return out;
}

namespace {

// Markdown: a '|' inside a cell would end it.
std::string cell_text(const std::string &s) {
    std::string out;
    for (char c : s)
        out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
}

} // namespace

void Table::print(std::ostream &os) const {
    std::vector<std::vector<std::string>> rows;
    for (const auto &r : rows_) {
        rows.emplace_back();
        // Escaping comes before measuring, since each '|' grows to two characters and the widths
        // must include that.
        for (const std::string &c : r)
            rows.back().push_back(cell_text(c));
    }
    std::vector<size_t> w(head_.size(), 0);
    for (size_t c = 0; c < head_.size(); ++c)
        w[c] = head_[c].size();
    for (const auto &r : rows)
        for (size_t c = 0; c < r.size() && c < w.size(); ++c)
            w[c] = std::max(w[c], r[c].size());
    auto line = [&](const std::vector<std::string> &r) {
        std::string s = "|";
        for (size_t c = 0; c < w.size(); ++c) {
            // Short rows are filled with empty cells, and cells beyond the header's columns are
            // dropped. The padding cannot underflow because w covers the header and every row.
            const std::string cell = c < r.size() ? r[c] : "";
            s += " " + cell + std::string(w[c] - cell.size(), ' ') + " |";
        }
        os << s << "\n";
    };
    line(head_);
    std::string sep = "|";
    for (size_t c = 0; c < w.size(); ++c)
        sep += std::string(w[c] + 2, '-') + "|";
    os << sep << "\n";
    for (const auto &r : rows)
        line(r);
    os.flush();
}

} // namespace hardening
