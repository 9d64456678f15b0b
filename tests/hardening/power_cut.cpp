// Power lost at every operation of a -w, just before it and just after it,
// on NOR and on NAND, over a flash that holds an older, longer text (and,
// on NOR, over erased flash, where nothing needs an erase). After the cut,
// every byte outside the blocks being rewritten must be as it was, each
// block being rewritten must be in one of the states the write passes
// through, and a following -r must print exactly one line.
//
// For a record within one block that line is the old text, the new one or
// an empty one, never a torn text (a new length field over a payload that
// is not all there): on NOR the write of the record's first bytes comes
// last, after the rest of the block reads back right, so until then the
// field is erased or old. A record across blocks is still written block by
// block: a cut between its blocks leaves the new first block over the
// second block's old or erased bytes, and the table names those rows torn.

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "harness.h"
#include "run_tool.h"

using namespace hardening;

namespace {

Layout layout_for(const Chip &c) {
    const uint32_t e = c.erasesize;
    return Layout(e, {{"pre", e}, {"dev_info", 4 * e}, {"post", e}});
}

// Longer than every new text, across blocks 0 and 1.
std::string old_text(const Chip &c) {
    std::string t;
    while (t.size() < c.erasesize + 1000)
        t += "older text, longer than the new one; ";
    return t.substr(0, c.erasesize + 1000);
}

struct Size {
    const Chip *chip;
    const char *name;
    std::string text;
    bool over_erased; // dev_info erased before, instead of the old text
};

void PrintTo(const Size &s, std::ostream *os) {
    *os << s.name;
}

const Size sizes[] = {
    {&nor_chip, "nor_short", "serial=4242 model=new", false},
    {&nor_chip, "nor_short_over_erased", "serial=4242 model=new", true},
    {&nor_chip, "nor_one_block", std::string(nor_chip.erasesize - 10, 'n'), false},
    {&nor_chip, "nor_two_blocks", std::string(nor_chip.erasesize + 100, 'n'), false},
    // NAND erases and programs a block in one write either way: the short
    // record shows what a cut there leaves.
    {&nand_chip, "nand_short", "serial=4242 model=new", false},
};

std::vector<uint8_t> initial_image(const Size &size) {
    const Layout layout = layout_for(*size.chip);
    std::vector<uint8_t> img = patterned(layout.total());
    const Part &dev = layout.part("dev_info");
    if (size.over_erased)
        std::fill(img.begin() + dev.offset, img.begin() + dev.offset + dev.size, 0xff);
    else
        put(img, dev.offset, record(old_text(*size.chip)));
    return img;
}

hosttest::Setup setup(const Size &size, std::vector<std::string> args) {
    hosttest::Setup s = setup_for(layout_for(*size.chip), initial_image(size), args);
    s.env = size.chip->env;
    // A write over bits that are not erased fails: a cut can never hide a
    // missing erase.
    s.env.push_back({"MTDSIM_STRICT", "1"});
    return s;
}

class PowerCut : public testing::TestWithParam<Size> {};

TEST_P(PowerCut, atEveryOperationOfAWrite) {
    const Size &size = GetParam();
    const Chip &chip = *size.chip;
    const uint32_t E = chip.erasesize;
    const Layout layout = layout_for(chip);
    const std::string old = size.over_erased ? "" : old_text(chip);
    const std::string &fresh = size.text;
    const std::vector<uint8_t> before = initial_image(size);
    const Part &dev = layout.part("dev_info");

    hosttest::Sandbox clean_box;
    const hosttest::Run clean = run_tool(clean_box, setup(size, {"-w", fresh}));
    ASSERT_EQ(clean.status, 0);
    std::vector<uint8_t> after = before;
    put(after, dev.offset, record(fresh));
    ASSERT_EQ(hosttest::image_diff(after, clean.image, layout.sizes()), "");

    // The blocks the write rewrites: those it writes.
    std::vector<uint32_t> blocks;
    for (const Op &op : parse_log(clean.log))
        if (op.kind == "write" &&
            std::find(blocks.begin(), blocks.end(), op.nums[0] / E) == blocks.end())
            blocks.push_back(static_cast<uint32_t>(op.nums[0] / E));
    ASSERT_FALSE(blocks.empty());
    const size_t from = dev.offset + blocks.front() * E;
    const size_t to = dev.offset + (blocks.back() + 1) * E;

    // What -r may print for each state of the rewritten blocks. The record
    // is rewritten block by block from block 0, so only these occur.
    const std::string payload = fresh + std::string(2, '\0');
    const size_t in_first = E - 8; // payload bytes in block 0
    struct Allowed {
        std::vector<Block> states;
        std::string printed;
        const char *name;
        bool torn;
    };
    std::vector<Allowed> allowed;
    if (blocks.size() == 1) {
        allowed = {{{Block::old}, old, size.over_erased ? "empty (as before)" : "old text", false},
                   {{Block::erased}, "", "empty", false},
                   {{Block::headless}, "", "empty", false},
                   {{Block::fresh}, fresh, "new text", false}};
    } else {
        ASSERT_EQ(blocks.size(), 2u);
        allowed = {{{Block::old, Block::old}, old, "old text", false},
                   {{Block::erased, Block::old}, "", "empty", false},
                   {{Block::headless, Block::old}, "", "empty", false},
                   {{Block::fresh, Block::old},
                    fresh.substr(0, in_first) + old.substr(in_first, payload.size() - in_first),
                    "TORN: new block 0 + old block 1",
                    true},
                   {{Block::fresh, Block::erased},
                    fresh.substr(0, in_first) + std::string(payload.size() - in_first, '\xff'),
                    "TORN: new block 0 + erased block 1",
                    true},
                   {{Block::fresh, Block::fresh}, fresh, "new text", false}};
    }

    Table table({"cut", "at operation", "blocks after the cut", "-r printed", "result"});
    int cuts = 0, torn = 0;
    for (size_t n = 1; n <= clean.log.size(); ++n) {
        for (const char *when : {"before", "after"}) {
            const std::string cut = std::to_string(n) + ":" + when;
            SCOPED_TRACE(std::string(size.name) + ", cut " + cut + " at \"" + clean.log[n - 1] +
                         "\"");
            ++cuts;
            hosttest::Sandbox box;
            hosttest::Setup ws = setup(size, {"-w", fresh});
            ws.env.push_back({"MTDSIM_CUT", cut});
            const hosttest::Run w = run_tool(box, ws);
            EXPECT_EQ(w.signal, SIGKILL);
            // The log up to the cut is the clean run's.
            std::vector<std::string> want_log(clean.log.begin(),
                                              clean.log.begin() + static_cast<long>(n) -
                                                  (strcmp(when, "before") == 0 ? 1 : 0));
            want_log.push_back("cut");
            EXPECT_EQ(w.log, want_log);

            EXPECT_TRUE(unchanged_outside(w.image, before, from, to))
                << "bytes outside the blocks being rewritten changed: "
                << hosttest::image_diff(before, w.image, layout.sizes());
            std::vector<Block> states;
            std::string state_text;
            for (uint32_t b : blocks) {
                const size_t at = dev.offset + b * E;
                states.push_back(block_state(&w.image[at], &before[at], &after[at], E));
                state_text += (state_text.empty() ? "b" : ", b") + std::to_string(b) + " " +
                              block_name(states.back());
            }

            // The next run on the same flash, as after a reboot.
            hosttest::Setup rs = setup(size, {"-r"});
            const hosttest::Run r = run_tool(box, rs, true);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "not one line";
            EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n');
            // One read, of the partition and nothing past it.
            const std::vector<Op> rops = parse_log(r.log);
            EXPECT_EQ(std::count_if(rops.begin(), rops.end(),
                                    [](const Op &o) { return o.kind == "read"; }),
                      1);
            for (const Op &o : rops) {
                if (o.kind == "read") {
                    EXPECT_LE(o.nums[0] + o.nums[1], dev.size);
                }
            }
            EXPECT_TRUE(r.image == w.image) << "-r changed the flash";

            const Allowed *match = nullptr;
            for (const Allowed &a : allowed)
                if (a.states == states)
                    match = &a;
            std::string printed = "?";
            bool ok = match != nullptr;
            if (!match) {
                ADD_FAILURE() << "blocks left as " << state_text;
            } else {
                printed = match->name;
                EXPECT_EQ(r.err, match->printed + "\n");
                ok = r.err == match->printed + "\n";
                torn += match->torn;
            }
            ok = ok && w.signal == SIGKILL && w.log == want_log &&
                 unchanged_outside(w.image, before, from, to) && r.status == 0 && r.signal == 0;
            if (!ok && match)
                printed += " (" + brief(r.err, 40) + ")";
            table.add({cut, clean.log[n - 1], state_text, printed, ok ? "ok" : "FAULT"});
        }
    }
    std::cout << "\npower cuts, " << size.name << " record (" << fresh.size() << "-byte text over "
              << (size.over_erased ? "erased flash"
                                   : "a " + std::to_string(old.size()) + "-byte one")
              << ", " << chip.name << ", blocks of " << E << " bytes):\n";
    table.print(std::cout);
    std::cout << size.name << ": " << cuts << " cut points, " << torn << " leave a torn text\n";
}

INSTANTIATE_TEST_SUITE_P(Write, PowerCut, testing::ValuesIn(sizes),
                         [](const testing::TestParamInfo<Size> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
