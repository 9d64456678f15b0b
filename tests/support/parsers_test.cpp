// The shared number and partition table parsers, the case table's layout
// keys built on them, and the escaper and child runner beside them.

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "escape.h"
#include "number.h"
#include "parts.h"
#include "spawn.h"

namespace {

// Pins the grammar of parse_number: decimal or 0x digits, then at most one suffix k, m or g in
// either case, with no sign, space or other text around them. The suffix rows sit on both sides of
// the 64-bit limit: 2^64 / 2^20 is 17592186044416, so 17592186044415M is the last M value that
// fits.
TEST(Number, spellingsAndLimits) {
    const struct {
        const char *text;
        bool ok;
        uint64_t value;
    } rows[] = {
        {"0", true, 0},
        {"010", true, 10}, // no octal
        {"65536", true, 65536},
        {"0x10000", true, 0x10000},
        {"0XaBc", true, 0xabc},
        {"64k", true, 65536},
        {"64K", true, 65536},
        {"1m", true, 1 << 20},
        {"0x10M", true, 16u << 20},
        {"18446744073709551615", true, UINT64_MAX},
        {"0xffffffffffffffff", true, UINT64_MAX},
        {"17592186044415M", true, 17592186044415ull << 20},
        {"18014398509481983k", true, 18014398509481983ull << 10},
        {"18446744073709551616", false, 0},
        {"0x10000000000000000", false, 0},
        {"17592186044416M", false, 0}, // 2^64 with the suffix
        {"18014398509481984k", false, 0},
        {"", false, 0},
        {"0x", false, 0},
        {"0xk", false, 0},
        {"k", false, 0},
        {"12ab", false, 0}, // hex digits need 0x
        {"0xfz", false, 0},
        {"0xfg", true, 15ull << 30}, // g is no hex digit: the suffix
        {"1g", true, 1u << 30},
        {"0x2G", true, 2ull << 30},
        {"17179869183G", true, 17179869183ull << 30},
        {"17179869184G", false, 0},
        {"1t", false, 0},
        {"1gb", false, 0},
        {"1kk", false, 0},
        {"1kb", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // No row expects 12345, so a parser that writes its output before it fails is caught
        // below.
        uint64_t v = 12345;
        EXPECT_EQ(mtdtext::parse_number(r.text, &v), r.ok);
        EXPECT_EQ(v, r.ok ? r.value : 12345u); // untouched on failure
    }
    uint64_t v = 0;
    EXPECT_FALSE(mtdtext::parse_number(nullptr, &v));
    // A range ends where the caller says, not at the zero byte.
    const char *text = "64k,1M";
    // The range covers "64k" and the comma after it is not looked at.
    EXPECT_TRUE(mtdtext::parse_number(text, text + 3, &v));
    EXPECT_EQ(v, 65536u);
    // One byte more takes in the comma, which is no suffix; an empty range is no number either.
    EXPECT_FALSE(mtdtext::parse_number(text, text + 4, &v));
    EXPECT_FALSE(mtdtext::parse_number(text, text, &v));
}

// The same spellings, but the result must fit a uint32_t: 4095M is 4293918720 and passes, while
// 4096M is exactly 2^32 and fails, as do its forms in k, hex and plain decimal.
TEST(Number, tableSizesStopAt32Bits) {
    const struct {
        const char *text;
        bool ok;
        uint32_t value;
    } rows[] = {
        {"0xffffffff", true, 0xffffffffu},
        {"4095M", true, 4095u << 20},
        {"0x100000000", false, 0},
        {"4096M", false, 0},
        {"4194304k", false, 0},
        {"4294967296", false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // As above, a start value that no row expects shows whether a failed parse leaves the
        // output alone.
        uint32_t v = 7;
        EXPECT_EQ(cases::size_parse(r.text, r.text + strlen(r.text), &v), r.ok);
        EXPECT_EQ(v, r.ok ? r.value : 7u);
    }
}

// What one run of parse_parts gave: the entries its sink received, even when the parse failed
// later, and the message.
struct Parsed {
    std::vector<std::string> entries; // "name size" or "name size ro"
    std::string err;
    bool ok = false;
};

// A sink that accepts every entry; ctx is the vector to fill. The name is built from its length
// because it points into the table text and has no zero byte of its own.
bool collect(void *ctx, const support::PartEntry &e, char *, size_t) {
    auto *out = static_cast<std::vector<std::string> *>(ctx);
    out->push_back(std::string(e.name, e.name_len) + " " + std::to_string(e.size) +
                   (e.ro ? " ro" : ""));
    return true;
}

// An erasesize of 0 turns the multiple check off. The message buffer starts empty, so p.err stays
// "" unless the parser or its sink writes to it.
Parsed parse(const char *text, uint32_t erasesize = 0) {
    Parsed p;
    char err[256] = "";
    p.ok = support::parse_parts(text, erasesize, collect, &p.entries, err, sizeof err);
    p.err = err;
    return p;
}

// With an erase size of 65536 all three sizes are whole blocks: 1M is 16 of them, the other two
// are one each. A space inside a name is kept as it is.
TEST(Parts, entriesInOrder) {
    Parsed p = parse("boot:1M:ro,dev info:0x10000,x:64k", 64 * 1024);
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.entries,
              (std::vector<std::string>{"boot 1048576 ro", "dev info 65536", "x 65536"}));
    EXPECT_TRUE(parse("").ok);
    EXPECT_TRUE(parse(nullptr).ok);
    EXPECT_TRUE(parse("").entries.empty());
    // The last 32-bit size; without an erase size any size will do.
    EXPECT_EQ(parse("a:0xffffffff").entries, std::vector<std::string>{"a 4294967295"});
}

// Messages are compared whole, so changing the wording in parse_parts means changing these rows.
// In the last row 96k is 98304, or 0x18000, which leaves 32768 over after one block of 0x10000.
TEST(Parts, errorsNameTheFault) {
    const struct {
        const char *text;
        const char *err;
    } rows[] = {
        {"a:64k,", "empty entry"},
        {"a:64k,,b:64k", "empty entry"},
        {",a:64k", "empty entry"},
        {":64k", "empty name in ':64k'"},
        {"a\"b:64k", "'\"' in name 'a\"b'"},
        {"a\nb:64k", "newline in name"},
        {"a", "missing size"},
        {"a:", "missing size"},
        {"a::ro", "missing size"},
        {"a:64k:ro:x", "too many fields in 'a:64k:ro:x'"},
        {"a:64kk", "bad size '64kk'"},
        {"a:0x", "bad size '0x'"},
        {"a:0", "size of 'a' is 0"},
        {"a:4096M", "size of 'a' does not fit 32 bits"},
        {"a:0x100000000", "size of 'a' does not fit 32 bits"},
        {"a:64k:rw", "unknown flag 'rw' (only ro)"},
        {"a:64k:", "unknown flag '' (only ro)"},
        {"a:64k,b:96k", "size of 'b' (0x18000) is not a multiple of the erase size (0x10000)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        Parsed p = parse(r.text, 64 * 1024);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.err, r.err);
    }
    // Entries before the fault have reached the sink; none after it.
    Parsed p = parse("a:64k,b:0,c:64k");
    EXPECT_EQ(p.entries, std::vector<std::string>{"a 65536"});
}

// Counts its calls in the int behind ctx: the first call makes it 1 and passes, the second makes
// it 2 and refuses with a message.
bool refuse_second(void *ctx, const support::PartEntry &, char *err, size_t errlen) {
    if (++*static_cast<int *>(ctx) < 2)
        return true;
    snprintf(err, errlen, "no room");
    return false;
}

// The count of 2 proves that c is not offered once b was refused, and the message is the sink's
// own, not replaced by the parser.
TEST(Parts, sinkStopsTheParse) {
    int seen = 0;
    char err[64] = "";
    EXPECT_FALSE(support::parse_parts("a:1,b:1,c:1", 0, refuse_second, &seen, err, sizeof err));
    EXPECT_EQ(seen, 2);
    EXPECT_STREQ(err, "no room");
}

// layout_parse then layout_keys, as the table loader runs them.
std::string layout_error(const char *parts, const char *keys) {
    cases::Layout l;
    char err[256] = "";
    // The keys are read only after the partitions parsed, so err still holds the message of the
    // step that failed.
    const bool ok = cases::layout_parse(parts, &l, err, sizeof err) &&
                    cases::layout_keys(keys, &l, err, sizeof err);
    // The partition names are heap strings that the caller frees; this runs after a failure too,
    // for the entries counted in nparts by then.
    for (int i = 0; i < l.nparts; ++i)
        free(l.parts[i].name);
    return ok ? "" : err;
}

TEST(LayoutKeys, errors) {
    // Blocks are 128 KiB and pages 2 KiB, so 384 KiB gives the limits 3 and 192 quoted in the
    // messages below.
    const char *nand = "pre:128k,dev_info:256k"; // 3 blocks, 192 pages
    // Some rows fail for less obvious reasons. The seventeen page numbers are distinct and below
    // 192, yet the list is refused. A second bad key is refused even with a new number, and the
    // message quotes its value. A partition of 64k is half an erase block, which only matters once
    // chip=nand is given.
    const struct {
        const char *parts, *keys, *err;
    } rows[] = {
        {nand, "chip=flash", "chip is nor, nor-ecc, fram, ram, nand or nand-mlc"},
        {nand, "chip", "layout key 'chip' has no value"},
        {nand, "chip=nand speed=1", "unknown layout key 'speed'"},
        {nand, "bad=1", "bad blocks and ECC pages need chip=nand or nand-mlc"},
        {nand, "ecc-failed=1 chip=nor", "bad blocks and ECC pages need chip=nand or nand-mlc"},
        {nand, "chip=fram bad=1", "bad blocks and ECC pages need chip=nand or nand-mlc"},
        {nand, "chip=nand bad=3", "bad block list '3' (numbers below 3, each once)"},
        {nand, "chip=nand bad=1,1", "bad block list '1,1' (numbers below 3, each once)"},
        {nand, "chip=nand bad=1,", "bad block list '1,' (numbers below 3, each once)"},
        {nand, "chip=nand bad=", "bad block list '' (numbers below 3, each once)"},
        {nand, "chip=nand bad=1 bad=2", "bad block list '2' (numbers below 3, each once)"},
        {nand, "chip=nand ecc-failed=192", "bad page list '192' (numbers below 192, each once)"},
        {nand, "chip=nand ecc-failed=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16",
         "bad page list '0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16' (numbers below 192, each "
         "once)"},
        {nand, "chip=nand ecc-failed=5 ecc-corrected=4,5", "page 5 is both failed and corrected"},
        {"pre:64k,dev_info:256k", "chip=nand",
         "NAND partition pre is not a multiple of the erase block"},
        {"a:64k,", "", "empty entry"},
        {"a\"b:64k", "", "'\"' in name 'a\"b'"},
        {"", "", "empty layout"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.parts) + " " + r.keys);
        EXPECT_EQ(layout_error(r.parts, r.keys), r.err);
    }
    // Keys in any order; the marks land where they belong.
    cases::Layout l;
    char err[256] = "";
    ASSERT_TRUE(cases::layout_parse(nand, &l, err, sizeof err)) << err;
    // Here bad and ecc-corrected come before chip=nand, so the check that they need a NAND chip
    // has to wait until all keys are read. Block 2 and page 191 are the last valid numbers.
    ASSERT_TRUE(cases::layout_keys("bad=2,0 ecc-corrected=64 chip=nand ecc-failed=191", &l, err,
                                   sizeof err))
        << err;
    EXPECT_EQ(l.chip, cases::Chip::nand);
    EXPECT_EQ(l.bad.n, 2);
    EXPECT_TRUE(l.bad.has(0) && l.bad.has(2) && !l.bad.has(1));
    EXPECT_TRUE(l.ecc_corrected.has(64));
    EXPECT_TRUE(l.ecc_failed.has(191));
    EXPECT_EQ(l.total, 384u * 1024);
    for (int i = 0; i < l.nparts; ++i)
        free(l.parts[i].name);
}

// Each size fits 32 bits alone, but 4095M + 1M is 2^32, one more than a uint32_t total can hold.
TEST(LayoutParse, partitionsMustFitOneImage) {
    EXPECT_EQ(layout_error("a:4095M,b:1M", ""), "the partitions add up to more than 32 bits");
    std::string many;
    // The <= is deliberate: it makes max_parts + 1 entries, one too many, as "p0:64k,p1:64k" and
    // so on.
    for (int i = 0; i <= cases::max_parts; ++i)
        many += (i ? ",p" : "p") + std::to_string(i) + ":64k";
    EXPECT_EQ(layout_error(many.c_str(), ""), "too many partitions");
}

// The return value counts the input bytes shown, not the characters written, so a caller can tell
// a cut text by comparing it with the input length.
TEST(Escape, formsAndCut) {
    const uint8_t bytes[] = {'a', '\n', '\t', '\\', '"', 0, 0x7f, 0xff, ' '};
    char out[64];
    EXPECT_EQ(support::escape_into(out, sizeof out, bytes, sizeof bytes), sizeof bytes);
    EXPECT_STREQ(out, "a\\n\\t\\\\\\\"\\x00\\x7f\\xff ");
    // Cut before an escape that does not fit whole, then "...".
    const uint8_t text[] = "abcdef\xff";
    // Room for "..." and the zero byte is held back even where the text would end in time. The
    // seven bytes show as ten characters, so 14 is the smallest buffer that takes them whole: 13
    // stops after six bytes and 9 after five. The length 7 leaves out the literal's own zero byte.
    EXPECT_EQ(support::escape_into(out, 9, text, 7), 5u);
    EXPECT_STREQ(out, "abcde...");
    EXPECT_EQ(support::escape_into(out, 13, text, 7), 6u);
    EXPECT_STREQ(out, "abcdef...");
    EXPECT_EQ(support::escape_into(out, 14, text, 7), 7u);
    EXPECT_STREQ(out, "abcdef\\xff");
}

// Runs script in a shell and waits for it to end. EXPECT is used because gtest's ASSERT macros
// need a function that returns void. The caller releases the returned buffers with child_free.
support::Child run(const char *script, bool merge, int timeout_s = 20) {
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(script),
                    nullptr};
    support::Launch how;
    how.path = "/bin/sh";
    how.argv = argv;
    how.merge = merge;
    how.timeout_s = timeout_s;
    support::Child c;
    EXPECT_TRUE(support::child_start(&c, how));
    EXPECT_TRUE(support::child_wait(&c));
    return c;
}

// Goes by the length, so the bytes need no terminator and zero bytes among them are kept.
std::string text(const support::Bytes &b) {
    return std::string(reinterpret_cast<const char *>(b.data), b.len);
}

TEST(Spawn, streamsStatusAndDeadline) {
    // The read meets end of file at once and leaves x empty, which is why the script prints "in="
    // and does not hang.
    const char *script = "echo out; echo err >&2; read x; echo \"in=$x\"; exit 3";
    support::Child c = run(script, false);
    EXPECT_EQ(text(c.out), "out\nin=\n"); // stdin is /dev/null
    EXPECT_EQ(text(c.err), "err\n");
    EXPECT_EQ(c.status, 3);
    EXPECT_EQ(c.signal, 0);
    EXPECT_FALSE(c.killed);
    support::child_free(&c);

    // The sleep separates the two writes in time; both go to one pipe, so they are collected in
    // the order written.
    c = run("echo one; sleep 0.2; echo two >&2", true);
    EXPECT_EQ(text(c.out), "one\ntwo\n");
    EXPECT_EQ(c.err.len, 0u);
    support::child_free(&c);

    // In sh -c, $$ is the shell's own pid, so the shell itself dies by the signal and has no exit
    // status to report.
    c = run("kill -TERM $$", false);
    EXPECT_EQ(c.status, -1);
    EXPECT_EQ(c.signal, SIGTERM);
    support::child_free(&c);

    const time_t start = time(nullptr);
    // With exec the sleep takes over the shell's process, so SIGKILL reaches it. A sleep forked by
    // the shell would survive and hold the pipes open, and child_wait would go on until it ended.
    c = run("exec sleep 30", false, 1);
    EXPECT_TRUE(c.killed);
    EXPECT_EQ(c.signal, SIGKILL);
    // Well above the one second deadline, to allow for a slow machine, and well below the 30
    // seconds of an undisturbed sleep.
    EXPECT_LT(time(nullptr) - start, 10);
    support::child_free(&c);
}

// Starts the same program name with and without the PATH lookup.
TEST(Spawn, searchFindsTheProgramOnPath) {
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                    const_cast<char *>("exit 5"), nullptr};
    support::Launch how;
    how.path = "sh";
    how.argv = argv;
    how.search = true;
    support::Child c;
    ASSERT_TRUE(support::child_start(&c, how));
    ASSERT_TRUE(support::child_wait(&c));
    EXPECT_EQ(c.status, 5);
    how.search = false; // "sh" is then a path in the working directory
    // The Child can be started again without child_free, since child_start resets its state and
    // the buffer lengths.
    ASSERT_TRUE(support::child_start(&c, how));
    ASSERT_TRUE(support::child_wait(&c));
    // The fork worked, so child_start returned true; the failed exec shows only in the exit
    // status.
    EXPECT_EQ(c.status, 127);
    support::child_free(&c);
}

} // namespace
