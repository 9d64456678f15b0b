// Every failure the flash can report, injected at every operation that -r
// and -w perform, for a record shorter than a block, one of exactly one
// block and one across two blocks. The operations are taken from a clean
// run's op log (and from the log of a run that takes another path after a
// failure, such as the second device node), so an operation the tool
// starts doing gets its row without anyone listing it; one the rules below
// do not know fails the test until someone decides what it must do.
//
// Each cell checks the whole outcome: stderr byte for byte, exit status 0,
// the op log (the device closed whenever it was opened), and the flash:
// blocks finished before the failure are written, the failing step has
// only its own effect, and every other byte is as it was.
//
// A failed seek counts as the failure of the transfer it positions for:
// the read's message before a read, the write's before the erase and write
// of a block, and nothing after it is done. Reading or writing from
// wherever the descriptor happened to be would be a fault.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "run_tool.h"

using namespace hardening;

namespace {

constexpr uint32_t E = 64 * 1024;
// dev_info is mtd1: four blocks, so blocks past the record can show a
// stray write, with other partitions on both sides.
const Layout layout(E, {{"pre", E}, {"dev_info", 4 * E}, {"post", E}});
const std::string old_text = "serial=0000 model=older";

std::vector<uint8_t> initial_image() {
    std::vector<uint8_t> img = patterned(layout.total());
    put(img, layout.part("dev_info").offset, record(old_text));
    return img;
}

struct Scenario {
    const char *name;
    bool reads;        // -r; otherwise -w text
    std::string text;
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

const Scenario scenarios[] = {
    {"read", true, ""},
    {"write_short", false, "serial=42 model=demo"},
    {"write_one_block", false, std::string(E - 10, 't')},
    {"write_two_blocks", false, std::string(E + 100, 'm')},
};

std::string prefix(const Scenario &s) {
    if (s.reads)
        return "";
    char buf[16];
    snprintf(buf, sizeof buf, "%zx", s.text.size() + 2);
    return "content=" + s.text + "\nbuf=" + buf + "\n";
}

// A run the cells start from: the clean run, or a run that already had a
// fault and took another path.
struct Baseline {
    std::string faults;  // MTDSIM_FAULTS that led here
    std::vector<std::string> log;
    std::string err;
    std::vector<uint8_t> image;  // the flash after the finished run
};

struct Expect {
    std::string outcome;
    std::string err;
    std::vector<std::string> log;
    std::vector<uint8_t> image;
};

hosttest::Run run(const Scenario &s, const std::string &faults) {
    hosttest::Sandbox box;
    hosttest::Setup setup = setup_for(layout, initial_image(),
                                      s.reads ? std::vector<std::string>{"-r"}
                                              : std::vector<std::string>{"-w", s.text});
    // Both node styles exist, so a failed /dev/mtdN open has a /dev/mtd/N
    // to fall back to.
    setup.env.push_back({"MTDSIM_NODES", "both"});
    if (!faults.empty())
        setup.env.push_back({"MTDSIM_FAULTS", faults});
    return run_tool(box, setup);
}

bool is_short(const std::string &v) { return v.compare(0, 6, "short:") == 0; }
uint64_t short_count(const std::string &v) { return std::stoull(v.substr(6)); }

// The flash after the baseline's operations before `at`, plus `partial`
// bytes of the write at `at`: each write lays down what the finished run
// left in its range.
std::vector<uint8_t> replay(const std::vector<Op> &ops, size_t at, uint64_t partial,
                            const std::vector<uint8_t> &finished) {
    std::vector<uint8_t> img = initial_image();
    for (size_t i = 0; i <= at && i < ops.size(); ++i) {
        const Op &op = ops[i];
        if (op.dev.empty())
            continue;
        const uint32_t base = layout.parts[std::stoul(op.dev.substr(3))].offset;
        if (op.kind == "erase" && i < at)
            std::fill(img.begin() + base + op.nums[0], img.begin() + base + op.nums[0] + op.nums[1], 0xff);
        if (op.kind == "write") {
            const uint64_t n = i < at ? std::stoull(op.result) : partial;
            std::copy(finished.begin() + base + op.nums[0], finished.begin() + base + op.nums[0] + n,
                      img.begin() + base + op.nums[0]);
        }
    }
    return img;
}

// What the tool must do when the operation at `at` of the baseline fails
// with `value` (an errno name or short:K). Empty, with *why set, where no
// rule covers the operation.
std::vector<Expect> expectations(const Scenario &s, const Baseline &b, size_t at, const std::string &value,
                                 std::string *why) {
    const std::vector<Op> ops = parse_log(b.log);
    const Op &op = ops[at];
    const std::string failed = op.head + " = " + (is_short(value) ? value.substr(6) : value);
    bool device_open = false;
    for (size_t i = 0; i < at; ++i)
        device_open |= ops[i].kind == "open" && ops[i].result == "ok";
    const std::string close_line = ops.back().kind == "close" ? b.log.back() : "";

    auto went_on = [&](const char *outcome) {
        Expect e{outcome, b.err, b.log, b.image};
        e.log[at] = failed;
        return e;
    };
    auto stopped = [&](const std::string &msg, uint64_t partial = 0) {
        Expect e;
        e.outcome = "stops";
        e.err = prefix(s) + msg + (s.reads ? "\n" : "");
        e.log.assign(b.log.begin(), b.log.begin() + static_cast<long>(at));
        e.log.push_back(failed);
        if (device_open && !close_line.empty())
            e.log.push_back(close_line);
        e.image = replay(ops, at, partial, b.image);
        return e;
    };

    const int nth_proc = static_cast<int>(
        std::count_if(ops.begin(), ops.begin() + static_cast<long>(at) + 1, [](const Op &o) { return o.kind == "proc"; }));
    if (op.kind == "proc" && s.reads && nth_proc == 1) {
        // The size scan of -r: it finds no size, so -r reads 0 bytes and
        // prints an empty line without a message.
        Expect e{"reads 0 bytes", "\n", b.log, b.image};
        e.log[at] = failed;
        for (std::string &l : e.log)
            if (parse_op(l).kind == "read")
                l = "read " + parse_op(l).dev + " 0 0 = 0";
        return {e};
    }
    if (op.kind == "proc")
        return {stopped("Could not open mtd device, Input/output error\nCould not open mtd device\n")};
    if (op.kind == "open" && op.path.compare(0, 9, "/dev/mtd/") != 0) {
        // /dev/mtdN failed: the same partition as /dev/mtd/N.
        Expect e = went_on("falls back to /dev/mtd/N");
        const std::string flags = op.head.substr(op.head.rfind(' ') + 1);
        e.log.insert(e.log.begin() + static_cast<long>(at) + 1,
                     "open /dev/mtd/" + op.path.substr(8) + " " + flags + " = ok");
        return {e};
    }
    if (op.kind == "open")
        return {stopped("Could not open mtd device\n")};
    if (op.kind == "getinfo")
        return {stopped("Could not get mtd device info\n")};
    if (op.kind == "erase")
        return {stopped("Erasing mtd failed\n")};
    if (op.kind == "write")
        return {stopped("Writing to mtd failed\n", is_short(value) ? short_count(value) : 0)};
    if (op.kind == "read" && s.reads && is_short(value)) {
        // -r shows what arrived; the tests only cut before the field or
        // after the whole record.
        const uint64_t k = short_count(value);
        Expect e = went_on("shows what arrived");
        if (k == 0)
            e.err = "\n";
        else if (k < 8 + old_text.size() + 2) {
            *why = "no rule for a short read of " + value;
            return {};
        }
        return {e};
    }
    if (op.kind == "read")
        return {stopped("Reading from mtd failed\n")};
    if (op.kind == "seek") {
        const std::string next = at + 1 < ops.size() ? ops[at + 1].kind : "";
        if (next != "read" && next != "write" && next != "erase") {
            *why = "no rule for a seek before " + next;
            return {};
        }
        Expect reported = stopped(next == "read" ? "Reading from mtd failed\n" : "Writing to mtd failed\n");
        reported.outcome = "reports it as the " + std::string(next == "read" ? "read" : "write") + "'s failure";
        return {reported};
    }
    if (op.kind == "close")
        return {went_on("finishes")};
    *why = "no rule for a failed " + op.kind;
    return {};
}

// Where a run departs from an expectation, in a few words.
std::string mismatch(const hosttest::Run &r, const Expect &e) {
    std::string out;
    if (r.err != e.err)
        out += "stderr " + brief(r.err, 120) + ", want " + brief(e.err, 120) + "; ";
    if (r.log != e.log) {
        size_t i = 0;
        while (i < r.log.size() && i < e.log.size() && r.log[i] == e.log[i])
            ++i;
        out += "log line " + std::to_string(i + 1) + " is \"" + (i < r.log.size() ? r.log[i] : "(end)") +
               "\", want \"" + (i < e.log.size() ? e.log[i] : "(end)") + "\"; ";
    }
    if (r.image != e.image)
        out += "flash: " + hosttest::image_diff(e.image, r.image, layout.sizes()) + "; ";
    return out;
}

struct Totals {
    int points = 0, covered = 0, cells = 0, good = 0;
};
Totals totals;

class FailureMatrix : public testing::TestWithParam<Scenario> {};

TEST_P(FailureMatrix, everyOperationFailing) {
    const Scenario &s = GetParam();
    const std::vector<uint8_t> before = initial_image();

    // The clean run: what every cell is measured against.
    const hosttest::Run clean = run(s, "");
    ASSERT_EQ(clean.signal, 0);
    ASSERT_EQ(clean.status, 0);
    std::vector<uint8_t> want = before;
    if (!s.reads)
        put(want, layout.part("dev_info").offset, record(s.text));
    ASSERT_EQ(clean.err, prefix(s) + (s.reads ? old_text + "\n" : ""));
    ASSERT_EQ(hosttest::image_diff(want, clean.image, layout.sizes()), "");
    ASSERT_FALSE(clean.log.empty());
    ASSERT_EQ(clean.log.back(), "close mtd1 = 0");

    std::vector<Baseline> baselines;
    baselines.push_back(Baseline{"", clean.log, clean.err, clean.image});
    struct Point {
        size_t base;
        size_t at;
    };
    std::vector<Point> points;
    for (size_t i = 0; i < clean.log.size(); ++i)
        points.push_back({0, i});

    Table table({"operation", "fault", "expected", "stderr after the prefix", "dev_info after", "result"});
    int covered = 0, cells = 0, good = 0;
    for (size_t p = 0; p < points.size(); ++p) {
        const Baseline b = baselines[points[p].base];  // the vector grows below
        const size_t at = points[p].at;
        const std::vector<Op> ops = parse_log(b.log);
        const Op &op = ops[at];
        const long nth = std::count_if(ops.begin(), ops.begin() + static_cast<long>(at) + 1,
                                       [&](const Op &o) { return o.kind == op.kind; });
        const std::string where = op.kind + "#" + std::to_string(nth);
        std::vector<std::string> values = {"EIO"};
        if ((op.kind == "read" || op.kind == "write") && op.nums.size() == 2 && op.nums[1] > 0) {
            values.push_back("short:0");
            values.push_back("short:" + std::to_string(op.nums[1] - 1));
        }
        bool took_effect = false;
        for (const std::string &value : values) {
            const std::string faults = b.faults + (b.faults.empty() ? "" : ",") + where + "=" + value;
            SCOPED_TRACE(std::string(s.name) + ": " + faults + " at \"" + op.line + "\"");
            ++cells;
            std::string why;
            const std::vector<Expect> expects = expectations(s, b, at, value, &why);
            const hosttest::Run r = run(s, faults);
            const std::string shown = r.err.compare(0, prefix(s).size(), prefix(s)) == 0
                                          ? r.err.substr(prefix(s).size())
                                          : r.err;
            std::vector<std::string> row = {b.faults.empty() ? where + " " + op.head : "(" + b.faults + ") " + where + " " + op.head,
                                            value, "", brief(shown, 70),
                                            blocks_text(layout, "dev_info", r.image, before, b.image), ""};
            const std::string injected = op.head + " = " + (is_short(value) ? value.substr(6) : value);
            took_effect |= std::find(r.log.begin(), r.log.end(), injected) != r.log.end();
            EXPECT_NE(std::find(r.log.begin(), r.log.end(), injected), r.log.end())
                << "the fault did not reach the operation";

            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            // The device is closed on every path once it was opened.
            const long opened = std::count_if(r.log.begin(), r.log.end(), [](const std::string &l) {
                return parse_op(l).kind == "open" && parse_op(l).result == "ok";
            });
            const long closed = std::count_if(r.log.begin(), r.log.end(),
                                              [](const std::string &l) { return parse_op(l).kind == "close"; });
            EXPECT_EQ(opened, closed);
            if (opened) {
                EXPECT_EQ(parse_op(r.log.back()).kind, "close");
            }

            if (expects.empty()) {
                ADD_FAILURE() << why;
                row[2] = why;
                row[5] = "NO RULE";
                table.add(row);
                continue;
            }
            const Expect *hit = nullptr;
            for (const Expect &e : expects)
                if (r.err == e.err && r.log == e.log && r.image == e.image)
                    hit = &e;
            std::string outcomes;
            for (const Expect &e : expects)
                outcomes += (outcomes.empty() ? "" : " or ") + e.outcome;
            row[2] = hit ? hit->outcome : outcomes;
            const bool ok = hit && r.signal == 0 && r.status == 0 && r.out.empty() && opened == closed;
            row[5] = ok ? "ok" : "FAULT";
            good += ok;
            table.add(row);
            if (!hit) {
                std::string detail;
                for (const Expect &e : expects)
                    detail += "\n  against \"" + e.outcome + "\": " + mismatch(r, e);
                ADD_FAILURE() << "outcome is none of: " << outcomes << detail;
                continue;
            }
            // A run that took another path is the baseline of failures
            // along that path.
            if (value == "EIO") {
                std::set<std::string> known;
                for (const Op &o : ops)
                    known.insert(o.head);
                known.insert(op.head);
                bool fresh = false;
                for (const std::string &l : r.log)
                    fresh |= !known.count(parse_op(l).head);
                if (fresh) {
                    baselines.push_back(Baseline{faults, r.log, r.err, r.image});
                    const std::vector<Op> rops = parse_log(r.log);
                    for (size_t i = 0; i < rops.size(); ++i)
                        if (!known.count(rops[i].head))
                            points.push_back({baselines.size() - 1, i});
                }
            }
        }
        covered += took_effect;
    }

    std::cout << "\nfailure matrix, " << s.name << " (" << (s.reads ? "-r" : "-w, " + std::to_string(s.text.size()) + "-byte text")
              << ", dev_info of 4 blocks of " << E << " bytes):\n";
    table.print(std::cout);
    std::cout << s.name << ": covered " << covered << " of " << points.size() << " failure points; " << good << " of "
              << cells << " injections as expected\n";
    totals.points += static_cast<int>(points.size());
    totals.covered += covered;
    totals.cells += cells;
    totals.good += good;
    EXPECT_EQ(covered, static_cast<int>(points.size()));
}

INSTANTIATE_TEST_SUITE_P(Flash, FailureMatrix, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<Scenario> &i) { return std::string(i.param.name); });

class Summary : public testing::Environment {
    void TearDown() override {
        if (totals.points)
            std::cout << "\nall scenarios run here: covered " << totals.covered << " of " << totals.points
                      << " failure points; " << totals.good << " of " << totals.cells << " injections as expected\n";
    }
};
const testing::Environment *const summary = testing::AddGlobalTestEnvironment(new Summary);

} // namespace
