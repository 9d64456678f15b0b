// Hostile and odd input, one table: texts on the command line, partition
// tables in /proc/mtd and what a NAND driver reports. Every row must
// finish (the runner kills a hung tool), print exactly the expected
// stderr, leave the flash as expected and, in the sanitizer build, touch
// no byte past a buffer.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "run_tool.h"

using namespace hardening;
using namespace std::string_literals;

namespace {

constexpr uint32_t K64 = 64 * 1024;
// Linux passes one argument of at most MAX_ARG_STRLEN bytes, its NUL
// included.
constexpr size_t max_arg = 131072 - 1;

const std::string kernel_head = "dev:    size   erasesize  name\n";
const std::string hello = record("hello");

struct Row {
    Row(const char *g, std::string w, std::vector<std::pair<std::string, uint32_t>> p,
        uint32_t es = K64)
        : group(g), what(std::move(w)), parts(std::move(p)), erasesize(es) {}
    const char *group;
    std::string what;
    std::vector<std::pair<std::string, uint32_t>> parts;
    uint32_t erasesize;
    std::vector<std::pair<std::string, std::string>> flash; // partition, bytes at its offset 0
    std::string proc;                                       // served as /proc/mtd when set
    bool has_proc = false;
    std::vector<std::string> args;
    std::string err;
    int status = 0;
    std::vector<std::pair<std::string, std::string>>
        expect;                 // bytes at offset 0 after; all else as before
    uint32_t address_space = 0; // run under this RLIMIT_AS (bytes) when set
    std::string faults;         // stand-in faults (MTDSIM_FAULTS) when set
    std::vector<std::pair<std::string, std::string>> env; // other stand-in settings
    std::string ecc; // the driver's ECC counters before the run (the stand-in's IMAGE.ecc)
};

std::vector<std::pair<std::string, uint32_t>> small() {
    return {{"pre", K64}, {"dev_info", K64}, {"post", K64}};
}

std::string line(const char *index, const char *size, const std::string &name) {
    return std::string(index) + ": " + size + " 00010000 \"" + name + "\"\n";
}

std::vector<Row> rows() {
    std::vector<Row> t;
    auto text = [&](std::string what, std::vector<std::pair<std::string, uint32_t>> parts,
                    std::string s, bool read_back) {
        Row r{"text", what, parts};
        r.args = {"-w", s};
        if (read_back)
            r.args.push_back("-r");
        r.err = write_lines(s) + (read_back ? s + "\n" : "");
        r.expect = {{"dev_info", record(s)}};
        t.push_back(r);
    };
    std::string high, every;
    for (int c = 0x80; c <= 0xff; ++c)
        high += static_cast<char>(c);
    for (int c = 1; c <= 0xff; ++c)
        every += static_cast<char>(c);
    text("newlines are stored and printed as they are", small(), "two\nlines\n", true);
    text("tabs and carriage returns", small(), "a\tb\rc\v", true);
    text("bytes 0x80-0xff", small(), high, true);
    text("every byte but zero", small(), every, true);
    text("format directives are printed, not interpreted", small(), "%s%n%x%%%c", true);
    text("a text that looks like an option is a text", small(), "-r", false);
    const std::vector<std::pair<std::string, uint32_t>> two = {
        {"pre", K64}, {"dev_info", 2 * K64}, {"post", K64}};
    const std::vector<std::pair<std::string, uint32_t>> four = {
        {"pre", K64}, {"dev_info", 4 * K64}, {"post", K64}};
    text("the largest text that fits (two whole blocks)", two, std::string(2 * K64 - 10, 'L'),
         true);
    {
        Row r{"text", "one byte more than fits", two};
        const std::string s(2 * K64 - 9, 'L');
        r.args = {"-w", s};
        r.err = write_lines(s) + "Too many bytes - 131073 > 131072 bytes\n";
        t.push_back(r);
    }
    text("the longest argument Linux passes (131071 bytes, three blocks)", four,
         std::string(max_arg, 'A'), true);
    {
        // The kernel refuses to start the tool: the runner's exec fails.
        Row r{"text", "one byte longer than Linux passes", four};
        r.args = {"-w", std::string(max_arg + 1, 'A')};
        r.status = 127;
        t.push_back(r);
    }

    auto table = [&](std::string what, std::string proc, std::vector<std::string> args,
                     std::string err) {
        Row r{"/proc/mtd", what, small()};
        r.flash = {{"dev_info", hello}, {"pre", record("pre")}};
        r.proc = proc;
        r.has_proc = true;
        r.args = args;
        r.err = err;
        t.push_back(r);
        return &t.back();
    };
    const std::string nodev =
        "Could not open mtd device, No such device\nCould not open mtd device\n";
    const std::string good = kernel_head + line("mtd0", "00010000", "pre") +
                             line("mtd1", "00010000", "dev_info") +
                             line("mtd2", "00010000", "post");
    table("the kernel's own text", good, {"-r"}, "hello\n");
    table("empty", "", {"-r"}, nodev + "\n");
    table("only the header", kernel_head, {"-r"}, nodev + "\n");
    table("the name alone on a line", kernel_head + "dev_info\n", {"-r"}, nodev + "\n");
    table("size and erase size missing: size reads as 0", kernel_head + "mtd1: \"dev_info\"\n",
          {"-r"}, "\n");
    table("no blank at all: size unknown, device found", kernel_head + "mtd1:\"dev_info\"\n",
          {"-r"}, "\n");
    table("a size that is not hex reads as 0", kernel_head + line("mtd1", "zz010000", "dev_info"),
          {"-r"}, "\n");
    table("a size of 0", kernel_head + line("mtd1", "00000000", "dev_info"), {"-r"}, "\n");
    {
        Row *r = table("-w goes by the device's size, not the table's 0",
                       kernel_head + line("mtd1", "00000000", "dev_info"), {"-w", "abc"},
                       write_lines("abc"));
        r->expect = {{"dev_info", record("abc")}};
    }
    table("a size smaller than the record cuts the text",
          kernel_head + line("mtd1", "0000000c", "dev_info"), {"-r"}, "hell\n");
    table("a size larger than the device", kernel_head + line("mtd1", "00020000", "dev_info"),
          {"-r"}, "Too many bytes - 131072 > 65536 bytes\n\n");
    table("a 10,000-character line before the partition",
          kernel_head + line("mtd0", "00010000", std::string(10000, 'p')) +
              line("mtd1", "00010000", "dev_info"),
          {"-r"}, "hello\n");
    table("the partition's line is 10,000 characters long",
          kernel_head + line("mtd1", "00010000", std::string(10000, 'x') + "dev_info"), {"-r"},
          "hello\n");
    table("no newline at the end", kernel_head + "mtd1: 00010000 00010000 \"dev_info\"", {"-r"},
          "hello\n");
    table("CR LF line ends", kernel_head + "mtd1: 00010000 00010000 \"dev_info\"\r\n", {"-r"},
          "hello\n");
    table("a NUL hides the name on an earlier line",
          kernel_head + line("mtd0", "00010000", "pre\0dev_info"s) +
              line("mtd1", "00010000", "dev_info"),
          {"-r"}, "hello\n");
    table("a NUL before the name on the only line",
          kernel_head + "mtd1:\0 00010000 00010000 \"dev_info\"\n"s, {"-r"}, nodev + "\n");
    table("NUL bytes only", std::string(100, '\0'), {"-r"}, nodev + "\n");
    table("a longer name holding dev_info, listed first, wins",
          kernel_head + line("mtd0", "00010000", "dev_info_old") +
              line("mtd1", "00010000", "dev_info"),
          {"-r"}, "pre\n");
    table("a longer name holding dev_info, listed after, is ignored",
          kernel_head + line("mtd1", "00010000", "dev_info") +
              line("mtd2", "00010000", "dev_info_old"),
          {"-r"}, "hello\n");
    table("a negative index names no node", kernel_head + line("mtd-1", "00010000", "dev_info"),
          {"-r"}, "Could not open mtd device\n\n");
    table("an index past int is passed over",
          kernel_head + line("mtd99999999999", "00010000", "dev_info"), {"-r"}, nodev + "\n");
    // The index is read like %d, but the size is the number after the
    // first blank: "1:", one byte, too short for the length field.
    table("a blank before the index: size from \"1:\"",
          kernel_head + line("mtd 1", "00010000", "dev_info"), {"-r"}, "\n");
    {
        Row r{"/proc/mtd", "1,000 partitions, dev_info the last (mtd999)", {}, 4096};
        for (int i = 0; i < 999; ++i)
            r.parts.push_back({"p" + std::to_string(i), 4096});
        r.parts.push_back({"dev_info", 4096});
        r.args = {"-w", "abc", "-r"};
        r.err = write_lines("abc") + "abc\n";
        r.expect = {{"dev_info", record("abc")}};
        t.push_back(r);
    }
    {
        // On the device a partition buffer can fail to come; the host
        // shows it by capping the address space.
        Row *r = table("no memory for the partition buffer",
                       kernel_head + line("mtd1", "f0000000", "dev_info"), {"-r"},
                       "Not enough memory\n\n");
        r->address_space = 256u << 20;
    }
    {
        // A driver claiming 1 GiB erase blocks: the block buffer of the
        // merge step can't come, and nothing is erased.
        Row r{"device", "no memory for the erase-block buffer", small()};
        r.flash = {{"dev_info", hello}};
        r.faults = "getinfo#1=erasesize:0x40000000";
        r.args = {"-w", "abc"};
        r.err = write_lines("abc") + "Not enough memory\n";
        r.address_space = 256u << 20;
        t.push_back(r);
    }

    // NAND: pages whose errors the ECC could not correct, counters that
    // wrap, a page size the erase block can not hold. dev_info is mtd1, its
    // page 0 is page 64 of the chip.
    const uint32_t K128 = nand_chip.erasesize;
    const uint32_t page0 = K128 / 2048;
    const std::vector<std::pair<std::string, uint32_t>> nand_parts = {
        {"pre", K128}, {"dev_info", 2 * K128}, {"post", K128}};
    auto nand = [&](std::string what, std::vector<std::string> args, std::string failed,
                    std::string err, bool written) {
        Row r{"nand", what, nand_parts, K128};
        r.env = nand_chip.env();
        if (!failed.empty())
            r.env.push_back({"MTDSIM_ECC_FAILED", failed});
        r.flash = {{"dev_info", hello}};
        r.args = args;
        r.err = err;
        if (written)
            r.expect = {{"dev_info", record(args[1])}};
        t.push_back(r);
        return &t.back();
    };
    const std::string p = std::to_string(page0);
    const std::string failed_read = "Reading from mtd failed\n";
    nand("-r: an uncorrectable page past the record", {"-r"}, std::to_string(page0 + 10), "hello\n",
         false);
    nand("-r: an uncorrectable page under the record", {"-r"}, p, failed_read + "\n", false);
    nand("-r: a corrected page under the record", {"-r"}, "", "hello\n", false)
        ->env.push_back({"MTDSIM_ECC_CORRECTED", p});
    nand("-w: an uncorrectable page in the block to merge", {"-w", "abc"},
         std::to_string(page0 + 10), write_lines("abc") + failed_read, false);
    nand("-w: an uncorrectable page in a block the record does not reach", {"-w", "abc"},
         std::to_string(page0 + K128 / 2048), write_lines("abc"), true);
    {
        // The old bytes of a block replaced whole don't matter, but the
        // read-back of the new ones hits the same page.
        const std::string whole(K128 - 10, 'w');
        nand("-w: an uncorrectable page in a block replaced whole", {"-w", whole},
             std::to_string(page0 + 3), write_lines(whole) + "Verifying mtd failed\n", true);
    }
    nand("-r: the failure count wraps to 0, page under the record", {"-r"}, p, failed_read + "\n",
         false)
        ->ecc = "mtd1 0 4294967295\n";
    nand("-w: the failure count wraps to 0 in the merge read", {"-w", "abc"},
         std::to_string(page0 + 10), write_lines("abc") + failed_read, false)
        ->ecc = "mtd1 0 4294967295\n";
    nand("-w: counters that stand high and do not move", {"-w", "abc"}, "", write_lines("abc"),
         true)
        ->ecc = "mtd1 4294967295 4294967295\n";
    {
        // The record re-read after the failure is the length field and
        // what it claims, never more than /proc/mtd's size: the buffer has
        // only that much.
        Row *r = nand("-r: /proc/mtd size under a length field, an uncorrectable page 0", {"-r"}, p,
                      failed_read + "\n", false);
        r->proc =
            kernel_head + line("mtd0", "00020000", "pre") + line("mtd1", "00000004", "dev_info");
        r->has_proc = true;
    }
    // Bad blocks are asked about before anything changes: the record and
    // the blocks around it stay as they were. dev_info's blocks 0 and 1
    // are blocks 1 and 2 of the chip.
    nand("-w: dev_info's block 0 is bad", {"-w", "abc"}, "",
         write_lines("abc") + "Erasing mtd failed\n", false)
        ->env.push_back({"MTDSIM_BAD_BLOCKS", "1"});
    {
        const std::string across(max_arg, 'b');
        nand("-w: a record across blocks 0 and 1, block 1 bad", {"-w", across}, "",
             write_lines(across) + "Erasing mtd failed\n", false)
            ->env.push_back({"MTDSIM_BAD_BLOCKS", "2"});
    }
    // The stand-in reports the NAND page as the write size: 2048 over an
    // erase size of 1024 is a page larger than its block.
    nand("-w: a write size larger than the erase size", {"-w", "abc"}, "",
         write_lines("abc") + "Could not get mtd device info\n", false)
        ->faults = "getinfo#1=erasesize:1024";

    // Records on the flash: the length-field decode has one table of its
    // own, tests/parse_test.cpp (RecordDecode), on buffers of exactly the
    // record's bytes.
    return t;
}

bool put_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    const bool ok = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f)
        fclose(f);
    return ok;
}

// Runs one row and adds its line to the table; true when as expected.
bool run_row(const Row &row, Table &out) {
    SCOPED_TRACE(std::string(row.group) + ": " + row.what);
    const Layout layout(row.erasesize, row.parts);
    std::vector<uint8_t> image(layout.total(), 0xff);
    for (const Part &p : layout.parts)
        std::copy_n(patterned(p.size).begin(), p.size, image.begin() + p.offset);
    for (const auto &f : row.flash)
        put(image, layout.part(f.first).offset, f.second);
    std::vector<uint8_t> want = image;
    for (const auto &f : row.expect)
        put(want, layout.part(f.first).offset, f.second);

    hosttest::Sandbox box;
    hosttest::Setup s = setup_for(layout, image, row.args);
    if (row.has_proc) {
        const std::string path = box.path("proc_mtd");
        if (!put_file(path, row.proc))
            return false;
        s.env.push_back({"MTDSIM_PROC", "file:" + path});
    }
    if (!row.faults.empty())
        s.env.push_back({"MTDSIM_FAULTS", row.faults});
    s.env.insert(s.env.end(), row.env.begin(), row.env.end());
    if (!row.ecc.empty() && !put_file(box.path("flash.img.ecc"), row.ecc))
        return false;
    if (row.address_space) {
        s.program = "/usr/bin/prlimit";
        s.args.insert(s.args.begin(),
                      {"--as=" + std::to_string(row.address_space), "--", MTDTEXT_BIN});
    }
    const hosttest::Run r = run_tool(box, s);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(hosttest::escape(r.err), hosttest::escape(row.err));
    const std::string diff = hosttest::image_diff(want, r.image, layout.sizes());
    EXPECT_EQ(diff, "");
    const bool ok = r.signal == 0 && r.status == row.status && r.out.empty() && r.err == row.err &&
                    diff.empty();

    std::string shown = r.err;
    const std::string pre =
        row.args.size() > 1 && row.args[0] == "-w" ? write_lines(row.args[1]) : "";
    if (!pre.empty() && shown.compare(0, pre.size(), pre) == 0)
        shown = "(content=, buf=) " + brief(shown.substr(pre.size()), 50);
    else
        shown = brief(shown, 60);
    if (r.signal)
        shown = "killed by signal " + std::to_string(r.signal);
    else if (r.status != 0)
        shown = "exit " + std::to_string(r.status) + (r.err.empty() ? "" : " " + shown);
    const std::string flash = row.expect.empty() ? (diff.empty() ? "unchanged" : "CHANGED")
                                                 : (diff.empty() ? "record written" : "WRONG");
    out.add({row.group, row.what, shown, flash, ok ? "ok" : "FAULT"});
    return ok;
}

TEST(BadInput, table) {
    Table out({"group", "input", "stderr", "flash", "result"});
    int n = 0, good = 0;
    for (const Row &row : rows()) {
        if (row.address_space)
            continue;
        ++n;
        good += run_row(row, out);
    }
    std::cout << "\nbad input:\n";
    out.print(std::cout);
    std::cout << good << " of " << n << " rows as expected\n";
}

// A sanitizer or valgrind needs far more address space than a limit that
// makes the partition buffer fail, so this runs in the plain build only.
TEST(BadInput, lowMemory) {
    if (under_sanitizer() || getenv("MTDTEXT_TEST_WRAPPER"))
        GTEST_SKIP() << "needs an address-space limit: plain build, no wrapper";
    Table out({"group", "input", "stderr", "flash", "result"});
    int n = 0, good = 0;
    for (const Row &row : rows()) {
        if (!row.address_space)
            continue;
        ++n;
        good += run_row(row, out);
    }
    std::cout << "\nbad input, low memory (plain build):\n";
    out.print(std::cout);
    std::cout << good << " of " << n << " rows as expected\n";
}

} // namespace
