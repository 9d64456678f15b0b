// Every failure the flash can report, injected at every operation that -r
// and -w perform, on NOR and on NAND (and for -w on ECC'd NOR and FRAM),
// for a record shorter than a block, one of exactly one block and one
// across two blocks. The operations are taken from a clean run's op log
// (and from the log of a run that takes another path after a failure, such
// as the second device node or the re-read of the record after an ECC
// failure), so an operation the tool
// starts doing gets its row without anyone listing it; one the rules below
// do not know fails the test until someone decides what it must do.
//
// Each cell checks the whole outcome: stderr byte for byte, exit status 0,
// the op log less the seeks that landed (the device and the sysfs entry
// closed whenever they were opened), and the flash: steps finished before
// the failure took effect, the failing step has only its own effect, and
// every other byte is as it was. Then a -r on the flash the -w left must print the old text where
// nothing changed, the new one where the write finished, and in between
// only the old text, the new one or an empty line.
//
// A read is one attempt: on NAND the ECC counters before it, the seek, the
// read, the counters after it. A -w reads everything before it changes
// anything. What a failed attempt means depends on what the read was for:
// the compare read of a block the record covers only in part, or the read
// of the rest of such a block for the merge (the old bytes are needed:
// stop, nothing changed), the compare read of a block replaced whole (the
// old bytes only save work: erase and program as if they differed), the
// read-back after programming (stop: "Verifying mtd failed"), or -r's
// read.

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>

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

// dev_info is mtd1: four blocks, so blocks past the record can show a
// stray write, with other partitions on both sides.
Layout layout_for(const Chip &c) {
    const uint32_t e = c.erasesize;
    return Layout(e, {{"pre", e}, {"dev_info", 4 * e}, {"post", e}});
}
const std::string old_text = "serial=0000 model=older";

std::vector<uint8_t> initial_image(const Layout &layout) {
    std::vector<uint8_t> img = patterned(layout.total());
    put(img, layout.part("dev_info").offset, record(old_text));
    return img;
}

struct Scenario {
    const Chip *chip;
    const char *name;
    bool reads; // -r; otherwise -w text
    std::string text;
};

void PrintTo(const Scenario &s, std::ostream *os) {
    *os << s.name;
}

// The longest argument Linux passes (MAX_ARG_STRLEN less the NUL): on NAND's
// 128 KiB blocks, the only record across two blocks there can be.
constexpr size_t max_arg = 131072 - 1;

const Scenario scenarios[] = {
    {&nor_chip, "nor_read", true, ""},
    {&nor_chip, "nor_write_short", false, "serial=42 model=demo"},
    {&nor_chip, "nor_write_one_block", false, std::string(nor_chip.erasesize - 10, 't')},
    {&nor_chip, "nor_write_two_blocks", false, std::string(nor_chip.erasesize + 100, 'm')},
    {&nand_chip, "nand_read", true, ""},
    {&nand_chip, "nand_write_short", false, "serial=42 model=demo"},
    {&nand_chip, "nand_write_one_block", false, std::string(nand_chip.erasesize - 10, 't')},
    {&nand_chip, "nand_write_two_blocks", false, std::string(max_arg, 'm')},
    // The paths of their own: units programmed once per erase; no erase,
    // the field unit blanked by a write.
    {&nor_ecc_chip, "nor_ecc_write_short", false, "serial=42 model=demo"},
    {&nor_ecc_chip, "nor_ecc_write_two_blocks", false,
     std::string(nor_ecc_chip.erasesize + 100, 'm')},
    {&fram_chip, "fram_write_short", false, "serial=42 model=demo"},
    {&fram_chip, "fram_write_two_blocks", false, std::string(fram_chip.erasesize + 100, 'm')},
};

std::string prefix(const Scenario &s) {
    return s.reads ? "" : write_lines(s.text);
}

// A run the cells start from: the clean run, or a run that already had a
// fault and took another path.
struct Baseline {
    std::string faults; // MTDSIM_FAULTS that led here
    std::vector<std::string> log;
    std::string err;
    std::vector<uint8_t> image; // the flash after the finished run
};

struct Expect {
    std::string outcome;
    std::string err;
    std::vector<std::string> log;
    std::vector<uint8_t> image;
};

hosttest::Run run(const Scenario &s, const std::string &faults) {
    const Layout layout = layout_for(*s.chip);
    hosttest::Sandbox box;
    hosttest::Setup setup = setup_for(layout, initial_image(layout),
                                      s.reads ? std::vector<std::string>{"-r"}
                                              : std::vector<std::string>{"-w", s.text});
    setup.env = s.chip->env();
    // Both node styles exist, so a failed /dev/mtdN open has a /dev/mtd/N
    // to fall back to.
    setup.env.push_back({"MTDSIM_NODES", "both"});
    if (!faults.empty())
        setup.env.push_back({"MTDSIM_FAULTS", faults});
    return run_tool(box, setup);
}

bool is_short(const std::string &v) {
    return v.compare(0, 6, "short:") == 0;
}
uint64_t short_count(const std::string &v) {
    return std::stoull(v.substr(6));
}

// A device operation's partition ("mtd1"), or -1 for a sysfs lock
// descriptor ("sys-mtd1") and the rest.
int device_of(const Op &op) {
    return op.dev.compare(0, 3, "mtd") == 0 ? std::stoi(op.dev.substr(3)) : -1;
}

// What a write of the log stored. The field unit (dev_info's first bytes)
// is written more than once: last with the new bytes; on chips that
// program single bytes, just before that with the rest of the block's span
// and the record's first byte left erased; before that, on a chip without
// erase, all erased (blanked).
enum class Data { finished, head_erased, blank };
std::vector<Data> write_data(const Scenario &s, const std::vector<Op> &ops) {
    std::vector<Data> data(ops.size(), Data::finished);
    std::vector<size_t> unit;
    for (size_t i = 0; i < ops.size(); ++i)
        if (ops[i].kind == "write" && device_of(ops[i]) == 1 && ops[i].nums[0] == 0)
            unit.push_back(i);
    for (size_t j = 0; j + 1 < unit.size(); ++j)
        data[unit[j]] =
            j + 2 == unit.size() && s.chip->writesize == 1 ? Data::head_erased : Data::blank;
    return data;
}

// The flash after the baseline's operations before `end`, plus `partial`
// bytes of the write at `end`; the operation at `skip` had no effect. A
// write programs what the finished run left in its range (write_data
// tells where it stored erased bytes instead): after an erase that is a
// copy, on NOR over old bytes their AND, on FRAM the bytes themselves.
std::vector<uint8_t> replay(const Scenario &s, const std::vector<Op> &ops, size_t end,
                            uint64_t partial, const std::vector<uint8_t> &finished,
                            size_t skip = SIZE_MAX) {
    const Layout layout = layout_for(*s.chip);
    const std::vector<Data> data = write_data(s, ops);
    std::vector<uint8_t> img = initial_image(layout);
    for (size_t i = 0; i <= end && i < ops.size(); ++i) {
        const Op &op = ops[i];
        if (device_of(op) < 0 || i == skip)
            continue;
        const uint32_t base = layout.parts[static_cast<size_t>(device_of(op))].offset;
        if (op.kind == "erase" && i < end)
            std::fill(img.begin() + base + op.nums[0], img.begin() + base + op.nums[0] + op.nums[1],
                      0xff);
        if (op.kind == "write") {
            const uint64_t n = i < end ? std::stoull(op.result) : partial;
            for (uint64_t x = base + op.nums[0]; x < base + op.nums[0] + n; ++x) {
                uint8_t b = finished[x];
                if (data[i] == Data::blank || (data[i] == Data::head_erased && x == base))
                    b = 0xff;
                img[x] = s.chip->erases ? img[x] & b : b;
            }
        }
    }
    return img;
}

// One read with what surrounds it in the log: [from, to) holds the ECC
// count before (NAND), the seeks, the read, the ECC count after (NAND).
struct Attempt {
    size_t from, read, to;
    size_t count_before = SIZE_MAX, count_after = SIZE_MAX;
};

bool attempt_of(const std::vector<Op> &ops, size_t at, Attempt *a) {
    auto is = [&](size_t i, const char *kind) { return i < ops.size() && ops[i].kind == kind; };
    // The read after the seeks from i on, if one comes next.
    auto read_after_seeks = [&](size_t i) {
        while (is(i, "seek"))
            ++i;
        return is(i, "read") ? i : SIZE_MAX;
    };
    size_t r;
    if (is(at, "read"))
        r = at;
    else if (is(at, "seek"))
        r = read_after_seeks(at);
    else if (is(at, "eccstats") && at > 0 && is(at - 1, "read"))
        r = at - 1;
    else if (is(at, "eccstats") && is(at + 1, "seek"))
        r = read_after_seeks(at + 1);
    else
        return false;
    if (r == SIZE_MAX)
        return false;
    *a = Attempt{r, r, r + 1};
    while (a->from > 0 && is(a->from - 1, "seek"))
        --a->from;
    if (a->from > 0 && is(a->from - 1, "eccstats"))
        a->count_before = --a->from;
    if (is(r + 1, "eccstats"))
        a->count_after = a->to++;
    return true;
}

enum class Role { partition, reread, compare_part, compare_whole, rest, readback };

// What the read of attempt a was for. A -w reads everything before it
// changes anything: a block's first read compares the record's bytes, a
// second one reads the rest of the block for the merge; reads after the
// first erase or write are read-backs.
Role role_of(const Scenario &s, const std::vector<Op> &ops, const Attempt &a) {
    const long earlier = std::count_if(ops.begin(), ops.begin() + static_cast<long>(a.read),
                                       [](const Op &o) { return o.kind == "read"; });
    if (s.reads)
        return earlier == 0 ? Role::partition : Role::reread;
    const uint64_t e = s.chip->erasesize;
    const uint64_t block = ops[a.read].nums[0] / e;
    for (size_t i = 0; i < a.read; ++i)
        if (ops[i].kind == "erase" || ops[i].kind == "write")
            return Role::readback;
    for (size_t i = 0; i < a.read; ++i)
        if (ops[i].kind == "read" && ops[i].nums[0] / e == block)
            return Role::rest;
    return (block + 1) * e <= record(s.text).size() ? Role::compare_whole : Role::compare_part;
}

// The fault kind the stand-in counts an operation by: opens of the sysfs
// entry are "sysfs", not "open"; the close of its descriptor is none.
std::string fault_kind(const Op &op) {
    if (op.kind == "open" && op.path.compare(0, 5, "/sys/") == 0)
        return "sysfs";
    if (op.kind == "close" && device_of(op) < 0)
        return "";
    return op.kind;
}

// What the tool must do when the operation at `at` of the baseline fails
// with `value` (an errno name, short:K or ignore). Empty, with *why set,
// where no rule covers the operation.
std::vector<Expect> expectations(const Scenario &s, const Baseline &b, size_t at,
                                 const std::string &value, std::string *why) {
    const std::vector<Op> ops = parse_log(b.log);
    const Op &op = ops[at];
    const std::string failed = op.head + " = " + (is_short(value) ? value.substr(6) : value);
    auto lines = [&](size_t from, size_t to) {
        return std::vector<std::string>(b.log.begin() + static_cast<long>(from),
                                        b.log.begin() + static_cast<long>(to));
    };

    auto went_on = [&](const char *outcome) {
        Expect e{outcome, b.err, b.log, b.image};
        e.log[at] = failed;
        return e;
    };
    // Stops with msg after the lines `done` (which end with the failure),
    // then closes what it opened: the device, then the sysfs entry.
    auto stops_after = [&](const std::string &msg, std::vector<std::string> done,
                           std::vector<uint8_t> image) {
        Expect e{"stops", prefix(s) + msg + (s.reads ? "\n" : ""), std::move(done),
                 std::move(image)};
        int device = 0, sysfs = 0;
        std::string device_close, sysfs_close;
        for (const Op &o : ops)
            if (o.kind == "close")
                (device_of(o) >= 0 ? device_close : sysfs_close) = o.line;
        for (const std::string &l : e.log) {
            const Op o = parse_op(l);
            const int opened = o.kind == "open" && o.result == "ok";
            (fault_kind(o) == "sysfs" ? sysfs : device) += opened;
            if (o.kind == "close")
                --(device_of(o) >= 0 ? device : sysfs);
        }
        if (device > 0)
            e.log.push_back(device_close);
        if (sysfs > 0)
            e.log.push_back(sysfs_close);
        return e;
    };
    auto stopped = [&](const std::string &msg, uint64_t partial = 0) {
        std::vector<std::string> done = lines(0, at);
        done.push_back(failed);
        return stops_after(msg, done, replay(s, ops, at, partial, b.image));
    };

    Attempt a;
    if (attempt_of(ops, at, &a)) {
        // The lines of the attempt as the fault leaves them, and what the
        // read then is: good, failed, or with an uncorrectable ECC error.
        std::vector<std::string> tried = lines(a.from, a.to);
        tried[at - a.from] = failed;
        enum { good, failure, bad_ecc } got;
        if (at == a.count_before) {
            // No count before: the read goes uncounted.
            got = good;
            if (a.count_after != SIZE_MAX)
                tried.pop_back();
        } else if (at == a.count_after) {
            got = bad_ecc;
        } else if (op.kind == "seek" || !is_short(value)) {
            got = failure;
            tried.resize(at - a.from + 1);
        } else {
            got = s.reads ? good : failure;
        }
        const Role role = role_of(s, ops, a);
        auto rest = [&](std::vector<std::string> tail) {
            std::vector<std::string> l = lines(0, a.from);
            l.insert(l.end(), tried.begin(), tried.end());
            l.insert(l.end(), tail.begin(), tail.end());
            return l;
        };
        if (got == good) {
            Expect e{op.kind == "read" ? "shows what arrived" : "reads uncounted", b.err,
                     rest(lines(a.to, ops.size())), b.image};
            if (op.kind == "read") {
                // -r cut short: the tests only cut before the field or
                // after the text.
                const uint64_t k = short_count(value);
                if (k == 0)
                    e.err = "\n";
                else if (k < 8 + old_text.size()) {
                    *why = "no rule for a short read of " + value;
                    return {};
                }
            }
            return {e};
        }
        switch (role) {
        case Role::compare_whole:
            return {
                Expect{"rewrites the block unread", b.err, rest(lines(a.to, ops.size())), b.image}};
        case Role::compare_part:
        case Role::rest:
            // Nothing has changed yet.
            return {stops_after("Reading from mtd failed\n", rest({}),
                                initial_image(layout_for(*s.chip)))};
        case Role::readback:
            return {stops_after("Verifying mtd failed\n", rest({}),
                                replay(s, ops, a.from, 0, b.image))};
        case Role::reread:
            if (got == bad_ecc)
                return {Expect{"stops", "Reading from mtd failed\n\n",
                               rest(lines(a.to, ops.size())), b.image}};
            return {stops_after("Reading from mtd failed\n", rest({}), b.image)};
        case Role::partition:
            if (got == failure)
                return {stops_after("Reading from mtd failed\n", rest({}), b.image)};
            if (!b.faults.empty()) {
                *why = "no rule for an ECC failure after " + b.faults;
                return {};
            }
            // The record's bytes alone, read again from the device scan on.
            std::vector<std::string> again = lines(1, ops.size());
            const std::string n = std::to_string(8 + old_text.size() + 2);
            for (std::string &l : again)
                if (parse_op(l).kind == "read")
                    l = "read " + parse_op(l).dev + " 0 " + n + " = " + n;
            std::vector<std::string> tail = lines(a.to, ops.size());
            tail.insert(tail.end(), again.begin(), again.end());
            return {Expect{"reads the record again", b.err, rest(tail), b.image}};
        }
    }

    const int nth_proc =
        static_cast<int>(std::count_if(ops.begin(), ops.begin() + static_cast<long>(at) + 1,
                                       [](const Op &o) { return o.kind == "proc"; }));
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
        return {
            stopped("Could not open mtd device, Input/output error\nCould not open mtd device\n")};
    if (fault_kind(op) == "sysfs") {
        // No sysfs entry to lock: the device node's lock, taken before,
        // alone.
        Expect e = went_on("keeps the node's lock alone");
        const size_t m = op.path.rfind("/mtd") + 4;
        const std::string entry = "sys-mtd" + op.path.substr(m, op.path.rfind('/') - m);
        std::vector<std::string> l;
        for (const std::string &line : e.log) {
            const Op o = parse_op(line);
            if ((o.kind == "close" || o.kind == "flock") && o.dev == entry)
                continue;
            l.push_back(line);
        }
        e.log = l;
        return {e};
    }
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
    if (op.kind == "flock" && value == "EINTR") {
        Expect e = went_on("retries the lock");
        e.log.insert(e.log.begin() + static_cast<long>(at) + 1, b.log[at]);
        return {e};
    }
    if (op.kind == "flock")
        return {went_on("goes on unlocked")};
    if (op.kind == "getinfo")
        return {stopped("Could not get mtd device info\n")};
    if (op.kind == "badblock")
        // A driver that can not tell has no bad blocks to report.
        return {went_on("takes the block as good")};
    if (value == "ignore") {
        // The chip took the command and did nothing. The block's next
        // read-back tells; before one, NAND and ECC'd NOR refuse to program
        // units an erase did not clear: the block's next write fails.
        const uint64_t es = s.chip->erasesize;
        const uint64_t block = op.nums[0] / es;
        const bool units_erase = op.kind == "erase" && s.chip->writesize > 1;
        size_t next = at + 1;
        while (next < ops.size() &&
               !((ops[next].kind == "read" || (units_erase && ops[next].kind == "write")) &&
                 ops[next].nums[0] / es == block))
            ++next;
        if (next < ops.size() && ops[next].kind == "write") {
            std::vector<std::string> done = lines(0, next);
            done.push_back(ops[next].head + " = EIO");
            return {
                stops_after("Writing to mtd failed\n", done, replay(s, ops, next, 0, b.image, at))};
        }
        if (next == ops.size() || !attempt_of(ops, next, &a)) {
            *why = "no rule for an ignored " + op.kind + " without a read-back";
            return {};
        }
        Expect e = stops_after("Verifying mtd failed\n", lines(0, a.to),
                               replay(s, ops, a.to, 0, b.image, at));
        e.outcome = "read-back tells";
        return {e};
    }
    if (op.kind == "erase")
        return {stopped("Erasing mtd failed\n")};
    if (op.kind == "write")
        return {stopped("Writing to mtd failed\n", is_short(value) ? short_count(value) : 0)};
    if (op.kind == "seek") {
        // Not before a read: before a block's erase, or before a write.
        size_t after = at + 1;
        while (after < ops.size() && ops[after].kind == "seek")
            ++after;
        const std::string next = after < ops.size() ? ops[after].kind : "";
        if (next != "write" && next != "erase") {
            *why = "no rule for a seek before " + next;
            return {};
        }
        Expect reported = stopped("Writing to mtd failed\n");
        reported.outcome = "reports it as the write's failure";
        return {reported};
    }
    if (op.kind == "close")
        return {went_on("finishes")};
    *why = "no rule for a failed " + op.kind;
    return {};
}

// The faults tried at an operation. An ECC'd NOR unit is programmed whole
// or not at all: a short write there stops one unit short.
std::vector<std::string> faults_for(const Op &op, const Chip &chip) {
    if (fault_kind(op).empty())
        return {};
    if (fault_kind(op) == "sysfs")
        return {"ENOENT", "EACCES"};
    if (op.kind == "flock")
        return {"EINTR", "ENOLCK"};
    if (op.kind == "eccstats")
        return {"ENOTTY"};
    std::vector<std::string> values = {"EIO"};
    if ((op.kind == "read" || op.kind == "write") && op.nums.size() == 2 && op.nums[1] > 0) {
        values.push_back("short:0");
        const uint64_t unit = chip.nand ? 1 : chip.writesize;
        const uint64_t k = (op.nums[1] - 1) / unit * unit;
        if (k > 0)
            values.push_back("short:" + std::to_string(k));
    }
    if (op.kind == "erase" || op.kind == "write")
        values.push_back("ignore");
    return values;
}

// The flash work of an op log: its lines but the seeks that landed (each
// read and write line has its position). A failed seek stays: it is the
// fault of a cell about a seek.
std::vector<std::string> flash_work(const std::vector<std::string> &log) {
    std::vector<std::string> work;
    for (const std::string &l : log) {
        const Op o = parse_op(l);
        if (o.kind != "seek" || o.result.empty() ||
            !isdigit(static_cast<unsigned char>(o.result[0])))
            work.push_back(l);
    }
    return work;
}

// Where a run departs from an expectation, in a few words.
std::string mismatch(const Layout &layout, const hosttest::Run &r, const Expect &e) {
    std::string out;
    if (r.err != e.err)
        out += "stderr " + brief(r.err, 120) + ", want " + brief(e.err, 120) + "; ";
    const std::vector<std::string> got = flash_work(r.log), want = flash_work(e.log);
    if (got != want) {
        size_t i = 0;
        while (i < got.size() && i < want.size() && got[i] == want[i])
            ++i;
        out += "op log less its seeks, line " + std::to_string(i + 1) + " is \"" +
               (i < got.size() ? got[i] : "(end)") + "\", want \"" +
               (i < want.size() ? want[i] : "(end)") + "\"; ";
    }
    if (r.image != e.image)
        out += "flash: " + hosttest::image_diff(e.image, r.image, layout.sizes()) + "; ";
    return out;
}

// What a -r prints on the flash a -w left: the old text where nothing
// changed, the new one where the write finished, and in between the old
// text, the new one or an empty line, never anything else. The one
// exception is NAND's first block, written in one go: a write of it cut
// short keeps page 0 (the field) over pages not written, so for a record
// longer than a page the text may come out torn there. Returns the word
// for the table, starting with FAULT when the -r is wrong.
// What -r does depends on the flash alone: reads holds its run for each
// content seen.
std::string read_after(const Scenario &s, const std::vector<uint8_t> &image,
                       const std::vector<uint8_t> &before, const std::vector<uint8_t> &finished,
                       const Op &op, const std::string &value,
                       std::map<std::vector<uint8_t>, hosttest::Run> &reads) {
    auto seen = reads.find(image);
    if (seen == reads.end()) {
        hosttest::Sandbox box;
        hosttest::Setup setup = setup_for(layout_for(*s.chip), image, {"-r"});
        setup.env = s.chip->env();
        seen = reads.emplace(image, run_tool(box, setup)).first;
    }
    const hosttest::Run &r = seen->second;
    if (r.signal != 0 || r.status != 0 || !r.out.empty() || r.image != image)
        return "FAULT: -r exit " + std::to_string(r.status) + ", signal " +
               std::to_string(r.signal);
    const char *word = r.err == old_text + "\n" ? "old"
                       : r.err == s.text + "\n" ? "new"
                       : r.err == "\n"          ? "empty"
                                                : nullptr;
    if (image == before && word != std::string("old"))
        return "FAULT: nothing changed, but -r printed " + brief(r.err, 40);
    if (image == finished && word != std::string("new"))
        return "FAULT: the write finished, but -r printed " + brief(r.err, 40);
    if (word)
        return word;
    const bool window = op.kind == "write" && is_short(value) &&
                        support::in_nand_window(s.chip->nand, s.chip->writesize, s.chip->erasesize,
                                                op.nums[0], op.nums[1], record(s.text).size());
    if (window && r.err.compare(0, 8, s.text.substr(0, 8)) == 0)
        return "torn (NAND first block cut short)";
    return "FAULT: torn " + brief(r.err, 40);
}

struct Totals {
    int points = 0, covered = 0, cells = 0, good = 0;
};
Totals totals;

class FailureMatrix : public testing::TestWithParam<Scenario> {};

TEST_P(FailureMatrix, everyOperationFailing) {
    const Scenario &s = GetParam();
    const Layout layout = layout_for(*s.chip);
    const std::vector<uint8_t> before = initial_image(layout);

    // The clean run: what every cell is measured against.
    const hosttest::Run clean = run(s, "");
    ASSERT_EQ(clean.signal, 0);
    ASSERT_EQ(clean.status, 0);
    std::vector<uint8_t> want = before;
    if (!s.reads)
        put(want, layout.part("dev_info").offset, record(s.text));
    ASSERT_EQ(clean.err, prefix(s) + (s.reads ? old_text + "\n" : ""));
    ASSERT_EQ(hosttest::image_diff(want, clean.image, layout.sizes()), "");
    ASSERT_GE(clean.log.size(), 2u);
    ASSERT_EQ(clean.log[clean.log.size() - 2], "close mtd1 = 0");
    ASSERT_EQ(clean.log.back(), "close sys-mtd1 = 0");

    std::vector<Baseline> baselines;
    baselines.push_back(Baseline{"", clean.log, clean.err, clean.image});
    struct Point {
        size_t base;
        size_t at;
    };
    std::vector<Point> points;
    std::set<std::string> known;
    for (size_t i = 0; i < clean.log.size(); ++i) {
        if (!faults_for(parse_op(clean.log[i]), *s.chip).empty())
            points.push_back({0, i});
        known.insert(parse_op(clean.log[i]).head);
    }

    Table table({"operation", "fault", "expected", "stderr after the prefix", "dev_info after",
                 "-r after", "result"});
    int covered = 0, cells = 0, good = 0;
    std::map<std::vector<uint8_t>, hosttest::Run> reads;
    for (size_t p = 0; p < points.size(); ++p) {
        const Baseline b = baselines[points[p].base]; // the vector grows below
        const size_t at = points[p].at;
        const std::vector<Op> ops = parse_log(b.log);
        const Op &op = ops[at];
        const long nth =
            std::count_if(ops.begin(), ops.begin() + static_cast<long>(at) + 1,
                          [&](const Op &o) { return fault_kind(o) == fault_kind(op); });
        const std::string where = fault_kind(op) + "#" + std::to_string(nth);
        bool took_effect = false;
        for (const std::string &value : faults_for(op, *s.chip)) {
            const std::string faults =
                b.faults + (b.faults.empty() ? "" : ",") + where + "=" + value;
            SCOPED_TRACE(std::string(s.name) + ": " + faults + " at \"" + op.line + "\"");
            ++cells;
            std::string why;
            const std::vector<Expect> expects = expectations(s, b, at, value, &why);
            const hosttest::Run r = run(s, faults);
            const std::string shown = r.err.compare(0, prefix(s).size(), prefix(s)) == 0
                                          ? r.err.substr(prefix(s).size())
                                          : r.err;
            std::vector<std::string> row = {
                b.faults.empty() ? where + " " + op.head
                                 : "(" + b.faults + ") " + where + " " + op.head,
                value,
                "",
                brief(shown, 70),
                blocks_text(layout, "dev_info", r.image, before, b.image),
                "",
                ""};
            // An ignored command logs as a good one: only its outcome shows
            // that it reached the chip.
            const std::string injected =
                op.head + " = " + (is_short(value) ? value.substr(6) : value);
            const bool reached =
                value == "ignore" ? r.err != b.err
                                  : std::find(r.log.begin(), r.log.end(), injected) != r.log.end();
            took_effect |= reached;
            EXPECT_TRUE(reached) << "the fault did not reach the operation";

            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            // The device is closed on every path once it was opened.
            const long opened = std::count_if(r.log.begin(), r.log.end(), [](const std::string &l) {
                return parse_op(l).kind == "open" && parse_op(l).result == "ok";
            });
            const long closed = std::count_if(r.log.begin(), r.log.end(), [](const std::string &l) {
                return parse_op(l).kind == "close";
            });
            EXPECT_EQ(opened, closed);
            if (opened) {
                EXPECT_EQ(parse_op(r.log.back()).kind, "close");
            }

            if (expects.empty()) {
                ADD_FAILURE() << why;
                row[2] = why;
                row[6] = "NO RULE";
                table.add(row);
                continue;
            }
            // The flash work is what a cell pins; where the tool moves the
            // file position is its own business.
            const Expect *hit = nullptr;
            for (const Expect &e : expects)
                if (r.err == e.err && flash_work(r.log) == flash_work(e.log) && r.image == e.image)
                    hit = &e;
            std::string outcomes;
            for (const Expect &e : expects)
                outcomes += (outcomes.empty() ? "" : " or ") + e.outcome;
            row[2] = hit ? hit->outcome : outcomes;
            bool read_ok = true;
            // Under a wrapper (valgrind) every -r would cost half a second;
            // the power cuts run -r over such flash contents there.
            if (!s.reads && getenv("MTDTEXT_TEST_WRAPPER")) {
                row[5] = "(not under a wrapper)";
            } else if (!s.reads) {
                const std::string shown_after =
                    read_after(s, r.image, before, want, op, value, reads);
                read_ok = shown_after.compare(0, 5, "FAULT") != 0;
                EXPECT_TRUE(read_ok) << "-r after it: " << shown_after;
                row[5] = shown_after;
            }
            const bool ok = hit && read_ok && r.signal == 0 && r.status == 0 && r.out.empty() &&
                            opened == closed;
            row[6] = ok ? "ok" : "FAULT";
            good += ok;
            table.add(row);
            if (!hit) {
                std::string detail;
                for (const Expect &e : expects)
                    detail += "\n  against \"" + e.outcome + "\": " + mismatch(layout, r, e);
                ADD_FAILURE() << "outcome is none of: " << outcomes << detail;
                continue;
            }
            // A run that took another path is the baseline of failures
            // along that path.
            std::vector<size_t> fresh;
            const std::vector<Op> rops = parse_log(r.log);
            for (size_t i = 0; i < rops.size(); ++i)
                if (known.insert(rops[i].head).second && !faults_for(rops[i], *s.chip).empty())
                    fresh.push_back(i);
            if (!fresh.empty()) {
                baselines.push_back(Baseline{faults, r.log, r.err, r.image});
                for (size_t i : fresh)
                    points.push_back({baselines.size() - 1, i});
            }
        }
        covered += took_effect;
    }

    std::cout << "\nfailure matrix, " << s.name << " ("
              << (s.reads ? "-r" : "-w, " + std::to_string(s.text.size()) + "-byte text") << ", "
              << s.chip->name << ", dev_info of 4 blocks of " << layout.erasesize << " bytes):\n";
    table.print(std::cout);
    std::cout << s.name << ": covered " << covered << " of " << points.size() << " failure points; "
              << good << " of " << cells << " injections as expected\n";
    totals.points += static_cast<int>(points.size());
    totals.covered += covered;
    totals.cells += cells;
    totals.good += good;
    EXPECT_EQ(covered, static_cast<int>(points.size()));
}

INSTANTIATE_TEST_SUITE_P(Flash, FailureMatrix, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<Scenario> &i) {
                             return std::string(i.param.name);
                         });

class Summary : public testing::Environment {
    void TearDown() override {
        if (totals.points)
            std::cout << "\nall scenarios run here: covered " << totals.covered << " of "
                      << totals.points << " failure points; " << totals.good << " of "
                      << totals.cells << " injections as expected\n";
    }
};
const testing::Environment *const summary = testing::AddGlobalTestEnvironment(new Summary);

} // namespace
