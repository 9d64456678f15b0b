// Power lost while -w runs, then a -r on what the flash kept. The cuts fall
// just before and just after every operation of a clean -w, and inside its
// writes: at every byte of the unit that holds the length field, at each of
// the record's last bytes and, on NAND, between the pages of a write. What
// -r then prints is the old text, the new one, an empty line, or torn
// (anything else: a new length field over a payload not all there, bytes of
// both texts). Torn fails the test, but for NAND's one window: F's pages go
// in one write, so a cut between its pages of a record longer than a page
// keeps page 0 (the field) over pages still erased. Those cut points are
// counted apart.
//
// The chips: NOR (programming ANDs, strict, so a missing erase fails the
// write), ECC'd NOR (16-byte units, each programmed once per erase), FRAM
// (no erase, writes overwrite) and NAND, each with large and small erase
// blocks. The records: a short one, one of exactly one block, E+13, 2E and
// 3E-5 bytes, as far as the longest argument Linux passes allows; over an
// older text shorter than a block, one longer than a block, the same text,
// a text the new one only clears bits of, and erased flash. After every
// cut nothing outside the blocks the record touches may have changed, and
// -r must exit 0, print one line, read the partition once and change
// nothing.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chip_kinds.h"
#include "harness.h"
#include "run_tool.h"

using namespace hardening;

namespace {

// Linux passes one argument of at most MAX_ARG_STRLEN bytes, its NUL
// included: records longer than this plus 10 can not be asked for.
constexpr size_t max_arg = 131072 - 1;

const Chip chips[] = {
    nor_chip,  resized(nor_chip, 4096),  nor_ecc_chip, resized(nor_ecc_chip, 4096),
    fram_chip, resized(fram_chip, 4096), nand_chip,    resized(nand_chip, 16 * 1024, 512),
};

Layout layout_for(const Chip &c) {
    const uint32_t e = c.erasesize;
    return Layout(e, {{"pre", e}, {"dev_info", 4 * e}, {"post", e}});
}

std::string cycled(const std::string &unit, size_t n) {
    std::string t;
    while (t.size() < n)
        t += unit;
    return t.substr(0, n);
}

enum class Old { shorter, longer, same, clears_bits, erased };
const char *old_name(Old o) {
    switch (o) {
    case Old::shorter:
        return "shorter";
    case Old::longer:
        return "longer";
    case Old::same:
        return "same";
    case Old::clears_bits:
        return "clears_bits";
    case Old::erased:
        return "erased";
    }
    return "?";
}

struct Scenario {
    const Chip *chip;
    std::string size_name; // of the new record
    size_t rec;            // its length
    Old old;

    std::string name() const {
        std::string n = std::string(chip->name) + "_" + std::to_string(chip->erasesize / 1024) +
                        "k_" + size_name + "_over_" + old_name(old);
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    }
    std::string fresh() const {
        return rec == 31 ? "serial=4242 model=new" : cycled("the new text, ", rec - 10);
    }
    // The old text, or empty on erased flash.
    std::string previous() const {
        switch (old) {
        case Old::shorter:
            return "serial=0000 model=older";
        case Old::longer:
            return cycled("older text, longer than one block; ", chip->erasesize + 1000);
        case Old::same:
            return fresh();
        case Old::clears_bits: {
            // Every byte the new text has, with its lowest bit set: the
            // new record only clears bits of this one.
            std::string t = fresh();
            for (char &c : t)
                c = static_cast<char>(c | 1);
            return t;
        }
        case Old::erased:
            return "";
        }
        return "";
    }
};

void PrintTo(const Scenario &s, std::ostream *os) {
    *os << s.name();
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> out;
    for (const Chip &c : chips) {
        const size_t e = c.erasesize;
        const std::pair<const char *, size_t> sizes[] = {{"short", 31},
                                                         {"one_block", e},
                                                         {"e_plus_13", e + 13},
                                                         {"two_e", 2 * e},
                                                         {"three_e_less_5", 3 * e - 5}};
        for (const auto &sz : sizes) {
            if (sz.second - 10 > max_arg)
                continue;
            for (Old o : {Old::shorter, Old::longer, Old::same, Old::clears_bits, Old::erased})
                out.push_back(Scenario{&c, sz.first, sz.second, o});
        }
    }
    return out;
}

std::vector<uint8_t> initial_image(const Scenario &s) {
    const Layout layout = layout_for(*s.chip);
    std::vector<uint8_t> img = patterned(layout.total());
    const Part &dev = layout.part("dev_info");
    std::fill(img.begin() + dev.offset, img.begin() + dev.offset + dev.size, 0xff);
    if (s.old != Old::erased)
        put(img, dev.offset, record(s.previous()));
    return img;
}

hosttest::Setup setup(const Scenario &s, std::vector<std::string> args) {
    hosttest::Setup st = setup_for(layout_for(*s.chip), initial_image(s), args);
    st.env = s.chip->env();
    // A NOR write over bits that are not erased fails: a cut can never
    // hide a missing erase.
    if (strcmp(s.chip->name, "nor") == 0)
        st.env.push_back({"MTDSIM_STRICT", "1"});
    return st;
}

enum class Shown { old, fresh, empty, torn };
const char *shown_name(Shown s) {
    switch (s) {
    case Shown::old:
        return "old";
    case Shown::fresh:
        return "new";
    case Shown::empty:
        return "empty";
    case Shown::torn:
        return "TORN";
    }
    return "?";
}

// A cut: before or after operation n of the clean run (from 1), or inside
// write n with only its first k bytes stored.
struct Cut {
    size_t n;
    enum { before, after, inside } when;
    uint64_t k;
    std::string text() const {
        return std::to_string(n) + (when == before  ? ":before"
                                    : when == after ? ":after"
                                                    : ":partial:" + std::to_string(k));
    }
};

// The places inside a write of the clean run where a cut is tried: every
// byte of the field unit, each of the record's last 16 bytes and, on NAND,
// every page boundary. The stand-in keeps whole program units only, so
// counts that round to the same unit are one cut.
std::vector<uint64_t> inside_points(const Chip &chip, const Op &op, size_t rec) {
    if (op.kind != "write" || op.nums.size() != 2 || op.result != std::to_string(op.nums[1]))
        return {};
    const uint64_t from = op.nums[0], len = op.nums[1];
    std::set<uint64_t> at; // partition offsets where the stored bytes end
    for (uint64_t b = 0; b <= chip.field_unit(); ++b)
        at.insert(b);
    for (uint64_t b = rec >= 16 ? rec - 16 : 0; b <= rec; ++b)
        at.insert(b);
    if (chip.nand)
        for (uint64_t b = from; b < from + len; b += chip.writesize)
            at.insert(b);
    std::set<uint64_t> ks;
    for (uint64_t b : at) {
        if (b <= from || b >= from + len)
            continue;
        const uint64_t k = (b - from) / chip.writesize * chip.writesize;
        if (k > 0 && k < len)
            ks.insert(k);
    }
    return std::vector<uint64_t>(ks.begin(), ks.end());
}

// Consecutive cut points with the same outcome as one range: "1-7 empty".
std::string ranges(const std::vector<std::pair<uint64_t, std::string>> &list) {
    std::string out;
    for (size_t i = 0; i < list.size();) {
        size_t j = i;
        while (j + 1 < list.size() && list[j + 1].second == list[i].second)
            ++j;
        out += (out.empty() ? "" : "; ") + std::to_string(list[i].first) +
               (j > i ? "-" + std::to_string(list[j].first) : "") + " " + list[i].second;
        i = j + 1;
    }
    return out;
}

struct Counts {
    std::string chip, block, record, over;
    int cuts = 0, old = 0, fresh = 0, empty = 0, torn = 0, window = 0, window_torn = 0;
    bool faults = false;
};
std::vector<Counts> all_counts;

// A sanitizer build runs each tool process about nine times slower: there
// the small blocks only, a short record and one across two blocks, over a
// longer text, one they only clear bits of and erased flash (every chip,
// every cut point of those). POWER_CUT_ALL=1 runs the whole table there too.
bool in_sanitizer_subset(const Scenario &s) {
    return s.chip->erasesize <= 16 * 1024 &&
           (s.size_name == "short" || s.size_name == "e_plus_13") &&
           (s.old == Old::longer || s.old == Old::clears_bits || s.old == Old::erased);
}

class PowerCut : public testing::TestWithParam<Scenario> {};

TEST_P(PowerCut, atEveryStepOfAWrite) {
    const Scenario &s = GetParam();
    if (under_sanitizer() && !in_sanitizer_subset(s) && !getenv("POWER_CUT_ALL"))
        GTEST_SKIP()
            << "sanitizer build: the subset of small blocks, short and two-block records "
               "over a longer text, a text they clear bits of and erased flash (POWER_CUT_ALL=1 "
               "runs all)";
    const Chip &chip = *s.chip;
    const uint32_t E = chip.erasesize;
    const Layout layout = layout_for(chip);
    const Part &dev = layout.part("dev_info");
    const std::string old = s.previous();
    const std::string fresh = s.fresh();
    ASSERT_EQ(record(fresh).size(), s.rec);
    const std::vector<uint8_t> before = initial_image(s);

    hosttest::Sandbox clean_box;
    const hosttest::Run clean = run_tool(clean_box, setup(s, {"-w", fresh}));
    ASSERT_EQ(clean.signal, 0);
    ASSERT_EQ(clean.status, 0);
    ASSERT_EQ(clean.err, write_lines(fresh));
    std::vector<uint8_t> after = before;
    put(after, dev.offset, record(fresh));
    ASSERT_EQ(hosttest::image_diff(after, clean.image, layout.sizes()), "");
    const std::vector<Op> ops = parse_log(clean.log);

    // The blocks the record touches: a cut may leave anything in them that
    // -r reads as one of the texts or as empty, and nothing else.
    const size_t from = dev.offset;
    const size_t to = dev.offset + (s.rec + E - 1) / E * E;

    std::vector<Cut> cuts;
    for (size_t n = 1; n <= clean.log.size(); ++n) {
        cuts.push_back({n, Cut::before, 0});
        cuts.push_back({n, Cut::after, 0});
        for (uint64_t k : inside_points(chip, ops[n - 1], s.rec))
            cuts.push_back({n, Cut::inside, k});
    }

    Counts counts{chip.name, std::to_string(E / 1024) + " KiB",
                  s.size_name + " (" + std::to_string(s.rec) + " B)", old_name(s.old)};
    struct Row {
        std::string before, after;
        std::vector<std::pair<uint64_t, std::string>> inside;
        bool ok = true;
    };
    std::map<size_t, Row> rows;
    std::map<std::vector<uint8_t>, hosttest::Run> reads;
    std::map<size_t, std::vector<std::pair<uint64_t, std::string>>> window_points;
    for (const Cut &cut : cuts) {
        const Op &op = ops[cut.n - 1];
        SCOPED_TRACE(s.name() + ", cut " + cut.text() + " at \"" + op.line + "\"");
        ++counts.cuts;
        hosttest::Sandbox box;
        hosttest::Setup ws = setup(s, {"-w", fresh});
        ws.env.push_back({"MTDSIM_CUT", cut.text()});
        const hosttest::Run w = run_tool(box, ws);
        bool ok = true;
        auto check = [&](bool good, const std::string &what) {
            if (!good) {
                ADD_FAILURE() << what;
                ok = false;
            }
        };
        check(w.signal == SIGKILL, "-w was not killed (signal " + std::to_string(w.signal) +
                                       ", status " + std::to_string(w.status) + ")");
        // The log up to the cut is the clean run's; a cut inside a write
        // may log the write's part.
        const size_t done = cut.when == Cut::after ? cut.n : cut.n - 1;
        const bool log_ok =
            w.log.size() >= done + 1 && w.log.size() <= done + 1 + (cut.when == Cut::inside) &&
            std::equal(clean.log.begin(), clean.log.begin() + static_cast<long>(done),
                       w.log.begin()) &&
            w.log.back() == "cut";
        check(log_ok, "the log up to the cut is not the clean run's");
        check(unchanged_outside(w.image, before, from, to),
              "bytes outside the blocks the record touches changed: " +
                  hosttest::image_diff(before, w.image, layout.sizes()));

        // The next run on the same flash, as after a reboot. What -r does
        // depends on the flash alone: it runs once for each content a cut
        // leaves.
        auto seen = reads.find(w.image);
        if (seen == reads.end())
            seen = reads.emplace(w.image, run_tool(box, setup(s, {"-r"}), true)).first;
        const hosttest::Run &r = seen->second;
        check(r.signal == 0 && r.status == 0, "-r did not exit 0");
        check(r.out.empty(), "-r wrote to stdout");
        check(std::count(r.err.begin(), r.err.end(), '\n') == 1 && r.err.back() == '\n',
              "-r printed not one line: " + brief(r.err, 80));
        const std::vector<Op> rops = parse_log(r.log);
        check(std::count_if(rops.begin(), rops.end(),
                            [&](const Op &o) {
                                return o.kind == "read" && o.nums[0] + o.nums[1] <= dev.size;
                            }) == 1 &&
                  std::count_if(rops.begin(), rops.end(),
                                [](const Op &o) { return o.kind == "read"; }) == 1,
              "-r did not read the partition once");
        check(r.image == w.image, "-r changed the flash");

        Shown shown = Shown::torn;
        if (r.err == "\n")
            shown = Shown::empty;
        else if (r.err == old + "\n")
            shown = Shown::old;
        else if (r.err == fresh + "\n")
            shown = Shown::fresh;
        const bool window =
            cut.when == Cut::inside &&
            support::in_nand_window(chip.nand, chip.writesize, E, op.nums[0], op.nums[1], s.rec);
        std::string word = shown_name(shown);
        switch (shown) {
        case Shown::old:
            ++counts.old;
            break;
        case Shown::fresh:
            ++counts.fresh;
            break;
        case Shown::empty:
            ++counts.empty;
            break;
        case Shown::torn:
            if (window) {
                ++counts.window_torn;
                word = "torn (window)";
            } else {
                ++counts.torn;
                check(false, "-r printed a torn text: " + brief(r.err, 80));
            }
            break;
        }
        if (window) {
            ++counts.window;
            window_points[cut.n].push_back({cut.k, word});
        }
        if (!ok)
            word += " FAULT";
        Row &row = rows[cut.n];
        row.ok = row.ok && ok;
        counts.faults |= !ok;
        if (cut.when == Cut::before)
            row.before = word;
        else if (cut.when == Cut::after)
            row.after = word;
        else
            row.inside.push_back({cut.k, word});
    }

    Table table(
        {"#", "operation", "cut before", "cut after", "cut inside (bytes stored)", "result"});
    for (const auto &r : rows)
        table.add({std::to_string(r.first), clean.log[r.first - 1], r.second.before, r.second.after,
                   ranges(r.second.inside), r.second.ok ? "ok" : "FAULT"});
    std::cout << "\npower cuts, " << s.name() << ": " << fresh.size() << "-byte text (" << s.rec
              << "-byte record) over "
              << (s.old == Old::erased ? "erased flash"
                                       : "a " + std::to_string(old.size()) + "-byte text")
              << ", " << chip.name << ", blocks of " << E << " bytes:\n";
    table.print(std::cout);
    for (const auto &w : window_points)
        std::cout << "NAND window, cuts inside " << clean.log[w.first - 1]
                  << " (bytes stored): " << ranges(w.second) << "\n";
    std::cout << s.name() << ": " << counts.cuts << " cut points: " << counts.old << " old, "
              << counts.fresh << " new, " << counts.empty << " empty, " << counts.torn
              << " torn; NAND window " << counts.window << " points, " << counts.window_torn
              << " torn; " << reads.size() << " flash contents read\n";
    all_counts.push_back(counts);
}

INSTANTIATE_TEST_SUITE_P(Write, PowerCut, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario> &i) { return i.param.name(); });

class Summary : public testing::Environment {
    void TearDown() override {
        if (all_counts.empty())
            return;
        Table t({"chip", "erase block", "new record", "over", "cut points", "old", "new", "empty",
                 "torn", "NAND window (torn)", "result"});
        for (const Counts &c : all_counts)
            t.add({c.chip, c.block, c.record, c.over, std::to_string(c.cuts), std::to_string(c.old),
                   std::to_string(c.fresh), std::to_string(c.empty), std::to_string(c.torn),
                   std::to_string(c.window) + " (" + std::to_string(c.window_torn) + ")",
                   c.faults ? "FAULT" : "ok"});
        std::cout << "\npower cuts, counts of the scenarios run here:\n";
        t.print(std::cout);
    }
};
const testing::Environment *const summary = testing::AddGlobalTestEnvironment(new Summary);

} // namespace
