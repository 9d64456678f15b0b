// Power lost at every operation of a -w, just before it and just after it,
// over a flash that holds an older, longer text. After the cut, every byte
// outside the blocks being rewritten must be as it was, each block being
// rewritten must hold its old bytes, nothing (erased) or its new bytes, and
// a following -r must print exactly one line: the old text, the new one,
// an empty one, or, for a record across two blocks, the new first block's
// part followed by what the second block still holds.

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

constexpr uint32_t E = 64 * 1024;
const Layout layout(E, {{"pre", E}, {"dev_info", 4 * E}, {"post", E}});

// Longer than every new text, across blocks 0 and 1.
std::string old_text() {
    std::string t;
    while (t.size() < E + 1000)
        t += "older text, longer than the new one; ";
    return t.substr(0, E + 1000);
}

std::vector<uint8_t> initial_image() {
    std::vector<uint8_t> img = patterned(layout.total());
    put(img, layout.part("dev_info").offset, record(old_text()));
    return img;
}

struct Size {
    const char *name;
    std::string text;
};

void PrintTo(const Size &s, std::ostream *os) { *os << s.name; }

const Size sizes[] = {
    {"short", "serial=4242 model=new"},
    {"one_block", std::string(E - 10, 'n')},
    {"two_blocks", std::string(E + 100, 'n')},
};

hosttest::Run write_run(hosttest::Sandbox &box, const std::string &text, const std::string &cut) {
    hosttest::Setup s = setup_for(layout, initial_image(), {"-w", text});
    // A write over bits that are not erased fails: a cut can never hide a
    // missing erase.
    s.env.push_back({"MTDSIM_STRICT", "1"});
    if (!cut.empty())
        s.env.push_back({"MTDSIM_CUT", cut});
    return run_tool(box, s);
}

class PowerCut : public testing::TestWithParam<Size> {};

TEST_P(PowerCut, atEveryOperationOfAWrite) {
    const Size &size = GetParam();
    const std::string old = old_text();
    const std::string &fresh = size.text;
    const std::vector<uint8_t> before = initial_image();
    const Part &dev = layout.part("dev_info");

    hosttest::Sandbox clean_box;
    const hosttest::Run clean = write_run(clean_box, fresh, "");
    ASSERT_EQ(clean.status, 0);
    std::vector<uint8_t> after = before;
    put(after, dev.offset, record(fresh));
    ASSERT_EQ(hosttest::image_diff(after, clean.image, layout.sizes()), "");

    // The blocks the write rewrites: those it writes.
    std::vector<uint32_t> blocks;
    for (const Op &op : parse_log(clean.log))
        if (op.kind == "write")
            blocks.push_back(static_cast<uint32_t>(op.nums[0] / E));
    ASSERT_FALSE(blocks.empty());
    const size_t from = dev.offset + blocks.front() * E;
    const size_t to = dev.offset + (blocks.back() + 1) * E;

    // What -r may print for each state of the rewritten blocks. The record
    // is rewritten block by block from block 0, so only these occur.
    const std::string payload = fresh + std::string(2, '\0');
    const size_t in_first = E - 8;  // payload bytes in block 0
    struct Allowed {
        std::vector<Block> states;
        std::string printed;
        const char *name;
    };
    std::vector<Allowed> allowed;
    if (blocks.size() == 1) {
        allowed = {{{Block::old}, old, "old text"},
                   {{Block::erased}, "", "empty"},
                   {{Block::fresh}, fresh, "new text"}};
    } else {
        allowed = {{{Block::old, Block::old}, old, "old text"},
                   {{Block::erased, Block::old}, "", "empty"},
                   {{Block::fresh, Block::old}, fresh.substr(0, in_first) + old.substr(in_first, payload.size() - in_first),
                    "new block 0 + old block 1"},
                   {{Block::fresh, Block::erased}, fresh.substr(0, in_first) + std::string(payload.size() - in_first, '\xff'),
                    "new block 0 + erased block 1"},
                   {{Block::fresh, Block::fresh}, fresh, "new text"}};
    }

    Table table({"cut", "at operation", "blocks after the cut", "-r printed", "result"});
    int cuts = 0;
    for (size_t n = 1; n <= clean.log.size(); ++n) {
        for (const char *when : {"before", "after"}) {
            const std::string cut = std::to_string(n) + ":" + when;
            SCOPED_TRACE(std::string(size.name) + ", cut " + cut + " at \"" + clean.log[n - 1] + "\"");
            ++cuts;
            hosttest::Sandbox box;
            const hosttest::Run w = write_run(box, fresh, cut);
            EXPECT_EQ(w.signal, SIGKILL);
            // The log up to the cut is the clean run's.
            std::vector<std::string> want_log(clean.log.begin(), clean.log.begin() + static_cast<long>(n) -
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
                state_text += (state_text.empty() ? "b" : ", b") + std::to_string(b) + " " + block_name(states.back());
            }

            hosttest::Setup rs = setup_for(layout, {}, {"-r"});
            const hosttest::Run r = run_tool(box, rs, true);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "not one line";
            EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n');
            // One read, of the partition and nothing past it.
            const std::vector<Op> rops = parse_log(r.log);
            EXPECT_EQ(std::count_if(rops.begin(), rops.end(), [](const Op &o) { return o.kind == "read"; }), 1);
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
            }
            ok = ok && w.signal == SIGKILL && w.log == want_log && unchanged_outside(w.image, before, from, to) &&
                 r.status == 0 && r.signal == 0;
            if (!ok && match)
                printed += " (" + brief(r.err, 40) + ")";
            table.add({cut, clean.log[n - 1], state_text, printed, ok ? "ok" : "FAULT"});
        }
    }
    std::cout << "\npower cuts, " << size.name << " record (" << fresh.size() << "-byte text over a "
              << old.size() << "-byte one):\n";
    table.print(std::cout);
    std::cout << size.name << ": " << cuts << " cut points\n";
}

INSTANTIATE_TEST_SUITE_P(Write, PowerCut, testing::ValuesIn(sizes),
                         [](const testing::TestParamInfo<Size> &i) { return std::string(i.param.name); });

} // namespace
