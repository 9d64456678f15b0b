// The write plan over every kind of chip the kernel offers, in-process and
// on small blocks: the steps it takes for each scenario, and what a reader
// finds after a power cut at any point of carrying them out.

#include <gtest/gtest.h>
#include <mtd/mtd-user.h>

#include <string>
#include <vector>

#include "chip_kinds.h"
#include "record.h"
#include "write_plan.h"

using namespace mtdtext;

namespace {

constexpr uint32_t E = 64; // erase block
constexpr uint32_t blocks = 4;

using support::ChipKind;

// The kinds, with units to suit blocks of E bytes.
ChipKind small(ChipKind k) {
    if (k.writesize > 1)
        k.writesize = 16;
    return k;
}
const ChipKind nor = small(support::nor_kind);
const ChipKind ram = small(support::ram_kind);
const ChipKind ecc_nor = small(support::nor_ecc_kind);
const ChipKind fram = small(support::fram_kind);
const ChipKind nand = small(support::nand_kind);
const ChipKind mlc = small(support::nand_mlc_kind);
const ChipKind kinds[] = {nor, ram, ecc_nor, fram, nand, mlc};

Chip chip_of(const ChipKind &k) {
    Chip c{};
    EXPECT_TRUE(chip_from_info(k.mtd_type, k.mtd_flags, E, k.writesize, &c));
    return c;
}

std::vector<uint8_t> record(const std::string &text) {
    std::vector<uint8_t> r(record_size(static_cast<uint32_t>(text.size())));
    record_build(r.data(), text.data(), static_cast<uint32_t>(text.size()));
    return r;
}

// What -r shows from a partition's bytes.
std::string shown(const std::vector<uint8_t> &part) {
    const uint32_t len = record_payload_length(part.data(), static_cast<uint32_t>(part.size()));
    const uint8_t *p = part.data() + (len ? record_field_size : 0);
    return std::string(reinterpret_cast<const char *>(p), record_shown_length(p, len));
}

const char *action_name(Action a) {
    switch (a) {
    case Action::read:
        return "read";
    case Action::check_bad:
        return "bad?";
    case Action::erase:
        return "erase";
    case Action::program:
        return "program";
    case Action::verify:
        return "verify";
    }
    return "?";
}

std::string render(const Step &s) {
    std::string out = std::string(action_name(s.action)) + " " + std::to_string(s.block);
    if (s.action == Action::read || s.action == Action::program || s.action == Action::verify)
        out += " " + std::to_string(s.span.from) + "-" + std::to_string(s.span.to);
    if (s.fill == Fill::want_head_erased)
        out += " head-erased";
    if (s.fill == Fill::erased)
        out += " ff";
    return out;
}

// A partition of the chip kind in memory, with the program rules of the
// real part: flash ANDs, RAM and FRAM overwrite, ECC'd NOR and NAND program
// each unit once per erase.
struct Flash {
    Chip chip;
    std::vector<uint8_t> bytes;
    std::vector<bool> programmed;    // per write unit, since its erase
    std::vector<bool> unreadable;    // per block
    std::vector<bool> ignores_erase; // per block: reports success, changes nothing
    std::string fault;

    Flash(const ChipKind &k, std::vector<uint8_t> init)
        : chip(chip_of(k)), bytes(std::move(init)), programmed(bytes.size() / k.writesize),
          unreadable(blocks), ignores_erase(blocks) {
        // What is not erased counts as programmed.
        for (size_t u = 0; u < programmed.size(); ++u)
            for (uint32_t i = 0; i < chip.writesize; ++i)
                if (bytes[u * chip.writesize + i] != 0xff)
                    programmed[u] = true;
    }
    bool once_per_erase() const { return !chip.bit_writeable; }
    void erase(uint32_t b) {
        if (chip.no_erase) {
            fault = "erase on a chip without erase";
            return;
        }
        if (ignores_erase[b])
            return;
        for (uint32_t i = 0; i < E; ++i)
            bytes[b * E + i] = 0xff;
        for (uint32_t u = b * E / chip.writesize; u < (b + 1) * E / chip.writesize; ++u)
            programmed[u] = false;
    }
    // Programs n bytes at `at`, of which only the first `keep` take effect.
    void program(uint32_t at, const uint8_t *src, uint32_t n, uint32_t keep) {
        if (once_per_erase())
            for (uint32_t u = at / chip.writesize; u * chip.writesize < at + n; ++u)
                if (programmed[u])
                    fault = "unit " + std::to_string(u) + " programmed twice";
        for (uint32_t i = 0; i < n && i < keep; ++i) {
            uint8_t &b = bytes[at + i];
            b = chip.no_erase ? src[i] : static_cast<uint8_t>(b & src[i]);
            programmed[(at + i) / chip.writesize] = true;
        }
    }
};

// Runs the plan as flash.cpp does: reads until the plan is the change.
// Records every step, the reads included, and the change steps in change.
struct PlanRun {
    std::vector<std::string> steps;
    Plan last{};
    std::vector<Step> change;
    std::vector<BlockView> views;
    std::vector<uint8_t> data, old, merged; // what the views point into
};

void plan(Flash &f, uint32_t offset, const std::vector<uint8_t> &data, PlanRun *run) {
    const uint32_t first = offset / E, last = (offset + static_cast<uint32_t>(data.size()) - 1) / E;
    const uint32_t n = last - first + 1;
    run->views.clear();
    run->data = data;
    run->old.assign(n * E, 0);
    run->merged.assign(n * E, 0);
    for (uint32_t b = 0; b < n; ++b) {
        const uint32_t start = (first + b) * E;
        const Span span = {b == 0 ? offset - start : 0,
                           b + 1 == n ? offset + static_cast<uint32_t>(data.size()) - start : E};
        run->views.push_back(view_init(f.chip, span, &run->data[start + span.from - offset],
                                       &run->old[b * E], &run->merged[b * E]));
    }
    std::vector<Step> steps(plan_capacity(n));
    for (;;) {
        run->last = write_plan(f.chip, run->views.data(), n, steps.data());
        ASSERT_LE(run->last.steps, plan_capacity(n));
        for (uint32_t i = 0; i < run->last.steps; ++i)
            run->steps.push_back(render(steps[i]));
        if (run->last.verdict != Verdict::reads) {
            run->change.assign(steps.begin(), steps.begin() + run->last.steps);
            return;
        }
        for (uint32_t i = 0; i < run->last.steps; ++i) {
            const Step &s = steps[i];
            const uint32_t start = (first + s.block) * E;
            std::copy(&f.bytes[start + s.span.from], &f.bytes[start + s.span.to],
                      read_room(run->views[s.block], s));
            view_read(run->views[s.block], s, !f.unreadable[first + s.block]);
        }
    }
}

// Carries out the change steps; a power cut after `cut_bytes` programmed
// bytes of step `cut_step` (or before it, with 0) stops there. Returns
// false when a read-back failed.
bool carry_out(Flash &f, const PlanRun &r, uint32_t first, size_t cut_step, uint32_t cut_bytes) {
    std::vector<uint8_t> room(E);
    for (size_t i = 0; i < r.change.size(); ++i) {
        const Step &s = r.change[i];
        const uint32_t start = (first + s.block) * E;
        const bool cut = i == cut_step;
        if (cut && s.action != Action::program)
            return true;
        switch (s.action) {
        case Action::erase:
            f.erase(first + s.block);
            break;
        case Action::program:
            f.program(start + s.span.from, fill_bytes(r.views.data(), s, room.data()),
                      s.span.to - s.span.from, cut ? cut_bytes : UINT32_MAX);
            if (cut)
                return true;
            break;
        case Action::verify:
            if (!fill_matches(r.views.data(), s, &f.bytes[start]))
                return false;
            break;
        default:
            break;
        }
    }
    return true;
}

struct Scenario {
    const char *what;
    std::string old_text; // "" for erased flash
    std::string new_text;
};

std::vector<uint8_t> flash_with(const std::string &text) {
    std::vector<uint8_t> bytes(blocks * E, 0xff);
    if (!text.empty()) {
        const std::vector<uint8_t> r = record(text);
        std::copy(r.begin(), r.end(), bytes.begin());
    }
    // Something else lives after the record in the last block.
    bytes[3 * E + 5] = 0x42;
    return bytes;
}

// Records of one block, of E + 13 bytes, 2E and 3E - 5 (E = 64), and
// texts that only clear bits of the old one.
const std::string t_short = "serial=42";
const std::string t_short2 = "serial=7 model=B";
const std::string t_e13 = std::string(E + 13 - 10, 'y');
const std::string t_2e = std::string(2 * E - 10, 'z');
const std::string t_3e = std::string(3 * E - 15, 'w');
const std::string t_clears = "qerial=42"; // 'q' = 0x71 clears a bit of 's' = 0x73

const Scenario scenarios[] = {
    {"stamp on erased flash", "", t_short}, {"short over short", t_short, t_short2},
    {"the same text", t_short, t_short},    {"a text that only clears bits", t_short, t_clears},
    {"E+13 over short", t_short, t_e13},    {"short over E+13", t_e13, t_short},
    {"2E over E+13", t_e13, t_2e},          {"3E-5 over 2E", t_2e, t_3e},
    {"E+13 on erased flash", "", t_e13},    {"3E-5 over short", t_short, t_3e},
};

// Every chip, every scenario: the write ends with the new record and
// nothing else changed, and a cut at every step and every programmed byte
// leaves the old text, the new one or an empty one. NAND's one window: a
// cut inside the first block's multi-page write.
TEST(WritePlan, aPowerCutAnywhereLeavesOldNewOrEmpty) {
    for (const ChipKind &k : kinds) {
        for (const Scenario &sc : scenarios) {
            SCOPED_TRACE(std::string(k.name) + ": " + sc.what);
            const std::vector<uint8_t> init = flash_with(sc.old_text);
            const std::vector<uint8_t> rec = record(sc.new_text);
            Flash probe(k, init);
            PlanRun r;
            plan(probe, 0, rec, &r);
            if (HasFatalFailure())
                return;

            std::vector<uint8_t> want = init;
            std::copy(rec.begin(), rec.end(), want.begin());
            Flash done(k, init);
            EXPECT_TRUE(carry_out(done, r, 0, SIZE_MAX, 0));
            EXPECT_EQ(done.fault, "");
            EXPECT_TRUE(done.bytes == want) << "the write does not end with the new record";
            if (init == want)
                EXPECT_TRUE(r.change.empty()) << "a write that changes nothing took steps";

            const std::string empty;
            for (size_t i = 0; i < r.change.size(); ++i) {
                const Step &s = r.change[i];
                const uint32_t n = s.action == Action::program ? s.span.to - s.span.from : 0;
                // Single bytes where the chip programs bytes; whole units
                // where it programs a unit as one operation.
                const uint32_t grain = done.chip.writesize;
                for (uint32_t cut = 0; cut <= n;
                     cut += (cut + grain <= n || cut == n) ? grain : n - cut) {
                    Flash f(k, init);
                    carry_out(f, r, 0, i, cut);
                    const std::string got = shown(f.bytes);
                    const bool nand_window =
                        cut > 0 && cut < n &&
                        support::in_nand_window(done.chip.nand, done.chip.writesize, E,
                                                s.block * E + s.span.from, n, rec.size());
                    if (got != sc.old_text && got != sc.new_text && got != empty && !nand_window)
                        ADD_FAILURE() << "torn after a cut at step " << i << " (" << render(s)
                                      << ") byte " << cut << ": \"" << got << "\"";
                    for (size_t j = 3 * E; j < f.bytes.size(); ++j)
                        if (j >= rec.size() && f.bytes[j] != init[j]) {
                            ADD_FAILURE() << "byte " << j << " outside the record changed";
                            break;
                        }
                    if (cut == n)
                        break;
                }
            }
        }
    }
}

// The order the man page promises, decided here: once block 0 is made
// empty, blocks 1.. in address order, each block's steps together, and
// block 0 last. Every chip, every scenario; those of three blocks show
// the order among blocks 1...
TEST(WritePlan, blocksGoInAddressOrderAndBlockZeroLast) {
    for (const ChipKind &k : kinds) {
        bool three = false;
        for (const Scenario &sc : scenarios) {
            SCOPED_TRACE(std::string(k.name) + ": " + sc.what);
            Flash f(k, flash_with(sc.old_text));
            PlanRun r;
            plan(f, 0, record(sc.new_text), &r);
            // Past the bad-block questions and block 0's emptying: its erase,
            // or its field unit blanked, and the read-back.
            size_t i = 0;
            while (i < r.change.size() &&
                   (r.change[i].action == Action::check_bad ||
                    (r.change[i].block == 0 &&
                     (r.change[i].action == Action::erase || r.change[i].fill == Fill::erased))))
                ++i;
            // Block 0 counts as the last one: the blocks only ever rise.
            uint32_t now = 0;
            std::string order;
            for (; i < r.change.size(); ++i) {
                const uint32_t b = r.change[i].block == 0 ? blocks : r.change[i].block;
                if (b == now)
                    continue;
                EXPECT_GT(b, now) << render(r.change[i]) << " after the steps of block " << now;
                now = b;
                order += std::to_string(r.change[i].block);
            }
            three |= order.size() >= 3;
        }
        EXPECT_TRUE(three) << k.name << ": no scenario changes three blocks";
    }
}

struct Expect {
    const ChipKind *kind;
    const char *what;
    std::string old_text, new_text;
    std::vector<std::string> steps;
};

// The steps themselves, for the rules a maintainer would change: the
// first block made empty first and written last, the record's first byte
// last where bytes are programmed singly (its field unit last where units
// are larger), in place only while the record reads empty, one write per
// NAND block.
const Expect expected[] = {
    {&nor,
     "NOR, first stamp: in place, the record's first byte last (two program operations)",
     "",
     t_short,
     {"read 0 0-24", "program 0 0-24 head-erased", "verify 0 0-24 head-erased", "program 0 0-8",
      "verify 0 0-8"}},
    {&nor,
     "NOR, a text that only clears bits is still erased first: the old length is valid",
     t_short,
     t_clears,
     {"read 0 0-24", "read 0 24-64", "erase 0", "verify 0 0-8 ff", "program 0 0-24 head-erased",
      "verify 0 0-24 head-erased", "program 0 0-8", "verify 0 0-8"}},
    {&nor, "NOR, the same text: read only", t_short, t_short, {"read 0 0-24"}},
    {&nor,
     "NOR, E+13 over short: block 0 emptied first and read back, block 1 in place, block 0 last",
     t_short,
     t_e13,
     {"read 0 0-64", "read 1 0-16", "erase 0", "verify 0 0-8 ff", "program 1 0-16", "verify 1 0-16",
      "program 0 0-64 head-erased", "verify 0 0-64 head-erased", "program 0 0-8", "verify 0 0-8"}},
    {&nor,
     "NOR, only block 1 changes: two erases",
     t_e13,
     t_e13.substr(0, t_e13.size() - 1) + "~",
     {"read 0 0-64", "read 1 0-16", "read 1 16-64", "erase 0", "verify 0 0-8 ff", "erase 1",
      "program 1 0-16", "verify 1 0-16", "program 0 0-64 head-erased", "verify 0 0-64 head-erased",
      "program 0 0-8", "verify 0 0-8"}},
    {&ecc_nor,
     "ECC'd NOR: each unit once per erase, the field unit last",
     t_short,
     t_short2,
     {"read 0 0-32", "read 0 32-64", "erase 0", "verify 0 0-16 ff", "program 0 16-32",
      "verify 0 16-32", "program 0 0-16", "verify 0 0-16"}},
    {&fram,
     "FRAM: no erase; the field blanked first, the record's first byte last",
     t_short,
     t_short2,
     {"read 0 0-32", "program 0 0-8 ff", "verify 0 0-8 ff", "program 0 0-32 head-erased",
      "verify 0 0-32 head-erased", "program 0 0-8", "verify 0 0-8"}},
    {&nand,
     "NAND, E+13: bad blocks asked first, block 0's pages in one write after block 1",
     t_short,
     t_e13,
     {"read 0 0-64", "read 1 0-16", "read 1 16-64", "bad? 0", "bad? 1", "erase 0",
      "verify 0 0-16 ff", "erase 1", "program 1 0-16", "verify 1 0-16", "program 0 0-64",
      "verify 0 0-64"}},
};

TEST(WritePlan, stepsPerRule) {
    for (const Expect &x : expected) {
        SCOPED_TRACE(x.what);
        Flash f(*x.kind, flash_with(x.old_text));
        PlanRun r;
        plan(f, 0, record(x.new_text), &r);
        EXPECT_EQ(r.steps, x.steps);
    }
}

// Read first: a block the record covers in part that can't be read stops
// the write before anything changes; a wholly covered one is rewritten.
TEST(WritePlan, unreadableBlocks) {
    for (const ChipKind &k : kinds) {
        SCOPED_TRACE(k.name);
        Flash f(k, flash_with(t_short));
        f.unreadable[1] = true;
        PlanRun r;
        plan(f, 0, record(t_e13), &r);
        EXPECT_EQ(r.last.verdict, Verdict::unreadable);
        EXPECT_EQ(r.last.block, 1u);
        EXPECT_TRUE(r.change.empty());

        Flash g(k, flash_with(t_short));
        g.unreadable[0] = true;
        PlanRun w;
        plan(g, 0, record(t_e13), &w);
        ASSERT_EQ(w.last.verdict, Verdict::change);
        Flash h(k, flash_with(t_short));
        EXPECT_TRUE(carry_out(h, w, 0, SIZE_MAX, 0));
        EXPECT_EQ(shown(h.bytes), t_e13);
    }
}

// A chip that takes an erase and changes nothing: the read-backs stop the
// write before the old length can stand over other bytes.
TEST(WritePlan, anIgnoredEraseLeavesOldOrEmpty) {
    for (const ChipKind &k : kinds) {
        for (const Scenario &sc : scenarios) {
            for (uint32_t b = 0; b < 3; ++b) {
                SCOPED_TRACE(std::string(k.name) + ": " + sc.what + ", block " + std::to_string(b));
                Flash probe(k, flash_with(sc.old_text));
                PlanRun r;
                plan(probe, 0, record(sc.new_text), &r);
                Flash f(k, flash_with(sc.old_text));
                f.ignores_erase[b] = true;
                // Programming over bytes the erase left ANDs.
                const bool done = carry_out(f, r, 0, SIZE_MAX, 0);
                const std::string got = shown(f.bytes);
                if (done)
                    EXPECT_EQ(got, sc.new_text);
                else
                    EXPECT_TRUE(got == sc.old_text || got.empty()) << "torn: \"" << got << "\"";
            }
        }
    }
}

TEST(WritePlan, chipGeometry) {
    Chip c{};
    EXPECT_FALSE(chip_from_info(MTD_NORFLASH, 0, 3 * 1024, 1, &c));
    EXPECT_FALSE(chip_from_info(MTD_NANDFLASH, 0, 2048, 4096, &c));
    ASSERT_TRUE(chip_from_info(MTD_NORFLASH, MTD_WRITEABLE | MTD_BIT_WRITEABLE, 65536, 0, &c));
    EXPECT_EQ(c.unit, 8u); // a bus word
    ASSERT_TRUE(chip_from_info(MTD_MLCNANDFLASH, MTD_WRITEABLE, 131072, 2048, &c));
    EXPECT_TRUE(c.nand);
    EXPECT_EQ(c.unit, 2048u);
}

} // namespace
