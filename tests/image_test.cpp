// mtdtext-image, the host tool for image files: its command line as a table
// of cases (reads, hostile images, writes and what they leave in the file),
// and round trips with the device tool under the stand-in: an image it
// writes must be what mtdtext -w leaves on the flash, byte for byte, and
// each reads what the other wrote, NAND dumps with their OOB bytes included.

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "spawn.h"

using hosttest::Sandbox;

namespace {

using Bytes = std::vector<uint8_t>;

struct Out {
    std::string out, err;
    int status = -1;
};

// Runs mtdtext-image with args, "@" standing for path; under
// $MTDTEXT_TEST_WRAPPER (valgrind, say), words split at blanks, where set.
// The file in is its stdin (none: /dev/null); a shell script, where given,
// runs it as "$0" "$@" (cat | exec "$0" "$@" puts a pipe on its stdin).
Out image_tool(const std::vector<std::string> &args, const std::string &path,
               const std::string &in = "", const char *shell = nullptr) {
    std::vector<std::string> words;
    if (shell)
        words = {"/bin/sh", "-c", shell};
    std::istringstream wrapper(getenv("MTDTEXT_TEST_WRAPPER") ? getenv("MTDTEXT_TEST_WRAPPER")
                                                              : "");
    for (std::string w; wrapper >> w;)
        words.push_back(w);
    const bool wrapped = !words.empty();
    words.push_back(MTDTEXT_IMAGE_BIN);
    for (const std::string &a : args)
        words.push_back(a == "@" ? path : a);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    support::Launch how;
    how.path = wrapped ? argv[0] : MTDTEXT_IMAGE_BIN;
    how.search = wrapped;
    how.argv = argv.data();
    how.merge = false;
    how.in = in.empty() ? nullptr : in.c_str();
    support::Child c;
    Out o;
    if (!support::child_start(&c, how) || !support::child_wait(&c))
        return o;
    o.out.assign(reinterpret_cast<const char *>(c.out.data), c.out.len);
    o.err.assign(reinterpret_cast<const char *>(c.err.data), c.err.len);
    o.status = c.signal ? -1 : c.status;
    support::child_free(&c);
    return o;
}

Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    Bytes b(f ? static_cast<size_t>(f.tellg()) : 0);
    f.seekg(0);
    f.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

void write_file(const std::string &path, const Bytes &b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The files in a directory, to see that a write leaves no temporary one.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The record of text, as the device lays it: "%x" of the payload length,
// then zero bytes up to 8, the text, two zero bytes. Written out here, not
// taken from the tool's encoder, so a fault in that shows.
std::string record(const std::string &text) {
    char field[9] = {};
    snprintf(field, sizeof field, "%zx", text.size() + 2);
    return std::string(field, 8) + text + std::string(2, '\0');
}

struct Patch {
    uint64_t at;
    std::string bytes;
};

// Flash contents: size bytes of fill with patches laid over them.
struct Flash {
    uint64_t size;
    uint8_t fill;
    std::vector<Patch> patches;
};

Bytes flash_bytes(const Flash &f) {
    Bytes b(f.size, f.fill);
    for (const Patch &p : f.patches)
        for (size_t i = 0; i < p.bytes.size() && p.at + i < b.size(); ++i)
            b[p.at + i] = static_cast<uint8_t>(p.bytes[i]);
    return b;
}

// The OOB bytes of page p: hex digits, zeros and 0xff, so that an OOB byte
// taken for a flash byte would change a length field or end a text; but
// 0xff where the chip keeps its bad-block marker (byte 0, byte 5 on small
// pages), as in a good block.
Bytes oob_of(uint64_t p, uint32_t oob) {
    Bytes b(oob);
    for (uint32_t i = 0; i < oob; ++i)
        b[i] = i == 0 || i == 5 ? 0xff : static_cast<uint8_t>("7\0f1\xff"[(p + i) % 5]);
    return b;
}

// Flash bytes in nanddump --oob layout: each page, then its OOB bytes.
Bytes with_oob(const Bytes &flash, uint32_t page, uint32_t oob) {
    Bytes b;
    for (uint64_t p = 0; p * page < flash.size(); ++p) {
        const auto from = flash.begin() + static_cast<long>(p * page);
        b.insert(b.end(), from, from + page);
        const Bytes o = oob_of(p, oob);
        b.insert(b.end(), o.begin(), o.end());
    }
    return b;
}

const std::string erased_tail(1, '\xff');

// --- reads ---------------------------------------------------------------

struct ReadCase {
    const char *name;
    std::vector<std::string> args;
    Flash flash;        // the file, or its flash bytes when oob is set
    uint32_t page, oob; // nanddump --oob layout of the file
    int64_t cut;        // bytes cut off the file's end
    const char *out;    // stdout, byte for byte
    const char *err;    // a piece of stderr; "" for none at all
    int status;
};

const std::string hello = record("hello");

const ReadCase read_cases[] = {
    // What -r prints.
    {"text", {"read", "@"}, {65536, 0xff, {{0, hello}}}, 0, 0, 0, "hello\n", "", 0},
    {"erased", {"read", "@"}, {65536, 0xff, {}}, 0, 0, 0, "\n", "", 0},
    {"zero_field", {"read", "@"}, {65536, 0x00, {}}, 0, 0, 0, "\n", "", 0},
    {"older_tail",
     {"read", "@"},
     {4096, 0xff, {{0, record("old text, longer")}, {0, hello}}},
     0,
     0,
     0,
     "hello\n",
     "",
     0},
    {"text_of_blanks_and_lines",
     {"read", "@"},
     {4096, 0xff, {{0, record(" a\nb\t")}}},
     0,
     0,
     0,
     " a\nb\t\n",
     "",
     0},
    // Foreign records, read as -r reads them: strtoul's white space, sign
    // and 0x; a field of eight digits; a text without its zero bytes.
    {"field_blank_sign_0x",
     {"read", "@"},
     {4096, 0xff, {{0, std::string(" +0x7\0\0\0hello\0\0", 16)}}},
     0,
     0,
     0,
     "hello\n",
     "",
     0},
    {"field_of_eight_digits",
     {"read", "@"},
     {4096, 0xff, {{0, "00000005abcdefgh"}}},
     0,
     0,
     0,
     "abcde\n",
     "",
     0},
    {"payload_without_zero",
     {"read", "@"},
     {4096, 0xff, {{0, std::string("3\0\0\0\0\0\0\0abcdef", 14)}}},
     0,
     0,
     0,
     "abc\n",
     "",
     0},
    {"length_past_partition",
     {"read", "--size", "16", "@"},
     {4096, 0xff, {{0, std::string("ffff\0\0\0\0abcdefghijkl", 20)}}},
     0,
     0,
     0,
     "abcdefgh\n",
     "",
     0},
    {"stops_at_first_zero",
     {"read", "@"},
     {4096, 0xff, {{0, std::string("9\0\0\0\0\0\0\0ab\0cd", 13)}}},
     0,
     0,
     0,
     "ab\n",
     "",
     0},
    // Where the partition is.
    {"offset_and_size",
     {"read", "--offset", "1M", "--size", "64k", "@"},
     {0x120000, 0x5a, {{0x100000, hello}}},
     0,
     0,
     0,
     "hello\n",
     "",
     0},
    {"offset_hex",
     {"read", "--offset", "0x10000", "@"},
     {0x20000, 0xff, {{0x10000, hello}}},
     0,
     0,
     0,
     "hello\n",
     "",
     0},
    {"offset_to_the_end",
     {"read", "--offset", "65528", "@"},
     {65536, 0xff, {{65528, std::string("0\0\0\0\0\0\0\0", 8)}}},
     0,
     0,
     0,
     "\n",
     "",
     0},
    // NAND dumps with OOB: the record across a page end, OOB bytes skipped;
    // offset and size in flash bytes.
    {"oob_across_pages",
     {"read", "--oob", "2048:64", "@"},
     {8192, 0xff, {{0, record(std::string(2040, 'a') + "bcdefgh")}}},
     2048,
     64,
     0,
     nullptr,
     "",
     0},
    {"oob_offset_in_flash_bytes",
     {"read", "--oob", "2048:64", "--offset", "4096", "--size", "4k", "@"},
     {16384, 0xff, {{4096, hello}}},
     2048,
     64,
     0,
     "hello\n",
     "",
     0},
    {"oob_small_pages",
     {"read", "--oob", "512:16", "--offset", "1k", "@"},
     {4096, 0xff, {{1024, record(std::string(600, 'x'))}}},
     512,
     16,
     0,
     nullptr,
     "",
     0},
    // Hostile or cut-off images: a message and status 1, nothing on stdout.
    {"truncated",
     {"read", "--size", "64k", "@"},
     {65536, 0xff, {{0, hello}}},
     0,
     0,
     1,
     "",
     "too few for a partition of 65536",
     1},
    {"huge_length",
     {"read", "@"},
     {4096, 0xff, {{0, std::string("fffffff\0abc", 11)}}},
     0,
     0,
     0,
     "",
     "the image is cut short or the field is damaged (with --size, read as the device reads "
     "its partition)",
     1},
    {"cut_inside_the_text",
     {"read", "@"},
     {4096, 0xff, {{0, record(std::string(5000, 't'))}}},
     0,
     0,
     0,
     "",
     "the image is cut short",
     1},
    {"no_zero_bytes", {"read", "@"}, {4096, 'f', {}}, 0, 0, 0, "", "the image is cut short", 1},
    {"shorter_than_the_field", {"read", "@"}, {7, '5', {}}, 0, 0, 0, "", "8-byte length field", 1},
    {"offset_past_the_end",
     {"read", "--offset", "64k", "@"},
     {65536, 0xff, {}},
     0,
     0,
     0,
     "",
     "offset 65536 is past the end",
     1},
    {"offset_far_past_the_end",
     {"read", "--offset", "0x7fffffffffffffff", "@"},
     {65536, 0xff, {}},
     0,
     0,
     0,
     "",
     "past the end",
     1},
    {"size_past_the_end",
     {"read", "--offset", "60k", "--size", "8k", "@"},
     {65536, 0xff, {}},
     0,
     0,
     0,
     "",
     "too few for a partition of 8192",
     1},
    {"empty_file", {"read", "@"}, {0, 0xff, {}}, 0, 0, 0, "", "past the end", 1},
    {"no_file",
     {"read", "/nonexistent/image"},
     {0, 0xff, {}},
     0,
     0,
     0,
     "",
     "/nonexistent/image: No such file or directory",
     1},
    // On NAND a partition mtdtext never wrote is erased: a field that is
    // neither erased nor a number is some other block's bytes. A foreign
    // record's field is still a number.
    {"oob_field_no_number",
     {"read", "--oob", "2048:64", "@"},
     {4096, 0x5a, {}},
     2048,
     64,
     0,
     "",
     "the length field at flash offset 0 is neither a number nor erased flash",
     1},
    {"oob_foreign_field",
     {"read", "--oob", "2048:64", "@"},
     {4096, 0xff, {{0, std::string(" +0x7\0\0\0hello\0\0", 16)}}},
     2048,
     64,
     0,
     "hello\n",
     "",
     0},
    {"directory", {"read", "/"}, {0, 0xff, {}}, 0, 0, 0, "", "/: Is a directory", 1},
    {"oob_not_whole_pages",
     {"read", "--oob", "2048:64", "@"},
     {4096, 0xff, {{0, hello}}},
     2048,
     64,
     1,
     "",
     "not whole pages of 2048+64 bytes",
     1},
    {"oob_layout_of_a_plain_image",
     {"read", "--oob", "2048:64", "@"},
     {65536, 0xff, {}},
     0,
     0,
     0,
     "",
     "not whole pages",
     1},
    {"oob_offset_inside_a_page",
     {"read", "--oob", "2048:64", "--offset", "100", "@"},
     {4096, 0xff, {}},
     2048,
     64,
     0,
     "",
     "not at the start of a 2048-byte page",
     1},
    {"oob_offset_counts_flash_bytes",
     {"read", "--oob", "2048:64", "--offset", "4096", "@"},
     {4096, 0xff, {}},
     2048,
     64,
     0,
     "",
     "past the end of its 4096 flash bytes",
     1},
    {"oob_page_zero",
     {"read", "--oob", "0:64", "@"},
     {4096, 0xff, {}},
     0,
     0,
     0,
     "",
     "not PAGE:OOB",
     1},
    {"oob_no_colon",
     {"read", "--oob", "2048", "@"},
     {4096, 0xff, {}},
     0,
     0,
     0,
     "",
     "not PAGE:OOB",
     1},
    {"size_bad_suffix",
     {"read", "--size", "64q", "@"},
     {4096, 0xff, {}},
     0,
     0,
     0,
     "",
     "--size: '64q' is not a number",
     1},
    {"size_zero",
     {"read", "--size", "0", "@"},
     {4096, 0xff, {}},
     0,
     0,
     0,
     "",
     "at least one byte",
     1},
    {"size_past_32_bits",
     {"read", "--size", "4096M", "@"},
     {4096, 0xff, {}},
     0,
     0,
     0,
     "",
     "not a number from 0 to 4294967295",
     1},
    {"two_images", {"read", "@", "@"}, {4096, 0xff, {}}, 0, 0, 0, "", "one IMAGE is needed", 1},
    {"erase_size_on_read",
     {"read", "--erase-size", "64k", "@"},
     {4096, 0xff, {}},
     0,
     0,
     0,
     "",
     "--erase-size is for writing",
     1},
};

// The text a case's out stands for where it is too long to write out.
std::string long_out(const ReadCase &c) {
    if (!strcmp(c.name, "oob_across_pages"))
        return std::string(2040, 'a') + "bcdefgh\n";
    return std::string(600, 'x') + "\n";
}

void PrintTo(const ReadCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadTable : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, Case) {
    const ReadCase &c = GetParam();
    Sandbox box;
    const std::string path = box.path("image.bin");
    Bytes file = flash_bytes(c.flash);
    if (c.page)
        file = with_oob(file, c.page, c.oob);
    file.resize(file.size() - static_cast<size_t>(c.cut));
    if (c.flash.size || c.cut)
        write_file(path, file);
    else if (!strcmp(c.name, "empty_file"))
        write_file(path, {});
    const Out o = image_tool(c.args, path);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(hosttest::escape(o.out), hosttest::escape(c.out ? c.out : long_out(c)));
    if (!*c.err)
        EXPECT_EQ(o.err, "");
    else
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    if (c.status)
        EXPECT_EQ(o.err.rfind("mtdtext-image: ", 0), 0u) << o.err;
    EXPECT_EQ(read_file(path), file) << "a read changed the image";
}

std::string case_name(const testing::TestParamInfo<ReadCase> &i) {
    return i.param.name;
}

INSTANTIATE_TEST_SUITE_P(Image, ReadTable, testing::ValuesIn(read_cases), case_name);

// A payload longer than the pieces the tool reads it in: the text ends at
// its first zero byte in whichever piece that is, the bytes after it are
// not shown.
TEST(ImageRead, StopsAtTheFirstZeroInAnyPiece) {
    const uint32_t size = 256 * 1024, payload = 0x30000;
    for (const uint32_t zero_at : {65535u, 65536u, 65537u, 70000u, 131072u, payload - 1}) {
        SCOPED_TRACE(zero_at);
        Sandbox box;
        const std::string path = box.path("image.bin");
        Bytes file(size, 'b');
        const std::string field("30000\0\0\0", 8);
        std::copy(field.begin(), field.end(), file.begin());
        std::fill(file.begin() + 8, file.begin() + 8 + zero_at, 'a');
        file[8 + zero_at] = 0;
        write_file(path, file);
        const Out o = image_tool({"read", "@"}, path);
        EXPECT_EQ(o.status, 0) << o.err;
        ASSERT_EQ(o.out.size(), zero_at + 1u);
        EXPECT_TRUE(o.out == std::string(zero_at, 'a') + "\n");
    }
}

// --- writes --------------------------------------------------------------

struct WriteCase {
    const char *name;
    std::vector<std::string> args;
    bool exists;     // the image file is there before the run
    Flash before;    // its contents then
    Flash after;     // what it must hold after; ignored on a failure
    const char *err; // a piece of stderr; "" for none at all
    int status;
};

const std::string noise_a(70000, 'N');

const WriteCase write_cases[] = {
    {"new_partition",
     {"write", "--size", "64k", "@", "hello"},
     false,
     {},
     {65536, 0xff, {{0, hello}}},
     "",
     0},
    {"replaces_a_partition_image",
     {"write", "--size", "4k", "@", "hello"},
     true,
     {65536, 0x00, {}},
     {4096, 0xff, {{0, hello}}},
     "",
     0},
    {"record_fills_the_partition",
     {"write", "--size", "15", "@", "hello"},
     false,
     {},
     {15, 0xff, {{0, hello}}},
     "",
     0},
    {"fourteen_bytes_two_digits",
     {"write", "--size", "64k", "@", "fourteen bytes"},
     false,
     {},
     {65536, 0xff, {{0, "10" + std::string(6, '\0') + "fourteen bytes" + std::string(2, '\0')}}},
     "",
     0},
    {"whole_blocks",
     {"write", "--size", "128k", "--erase-size", "64k", "@", "hello"},
     false,
     {},
     {131072, 0xff, {{0, hello}}},
     "",
     0},
    // Into a whole-flash image: only the record's bytes change, the tail of
    // an older text and every byte outside the partition stay.
    {"at_offset",
     {"write", "--size", "64k", "--offset", "1M", "@", "hello"},
     true,
     {0x120000, 0x5a, {{0x100000, record("a longer old text")}}},
     {0x120000, 0x5a, {{0x100000, record("a longer old text")}, {0x100000, hello}}},
     "",
     0},
    {"at_offset_across_blocks",
     {"write", "--size", "128k", "--erase-size", "4k", "--offset", "8k", "@",
      std::string(5000, 'r')},
     true,
     {0x40000, 0x33, {}},
     {0x40000, 0x33, {{8192, record(std::string(5000, 'r'))}}},
     "",
     0},
    {"at_offset_last_partition",
     {"write", "--size", "64k", "--offset", "64k", "@", "hi"},
     true,
     {131072, 0x00, {}},
     {131072, 0x00, {{65536, record("hi")}}},
     "",
     0},
    // The device's limits, and geometry that can not be: nothing changes.
    {"too_many_bytes",
     {"write", "--size", "14", "@", "hello"},
     false,
     {},
     {},
     "Too many bytes - 15 > 14 bytes",
     1},
    {"too_many_bytes_keeps_the_file",
     {"write", "--size", "64k", "@", noise_a},
     true,
     {100, 0x11, {}},
     {},
     "Too many bytes - 70010 > 65536 bytes",
     1},
    {"empty_text",
     {"write", "--size", "64k", "@", ""},
     true,
     {100, 0x11, {}},
     {},
     "the text is empty",
     1},
    {"offset_past_the_end",
     {"write", "--size", "64k", "--offset", "1M", "@", "hello"},
     true,
     {0x100000, 0x22, {}},
     {},
     "too few for a partition of 65536 bytes at offset 1048576",
     1},
    {"partition_past_the_end",
     {"write", "--size", "64k", "--offset", "32k", "@", "hello"},
     true,
     {0x10000, 0x22, {}},
     {},
     "too few for a partition",
     1},
    {"offset_into_no_file",
     {"write", "--size", "64k", "--offset", "0", "@", "hello"},
     false,
     {},
     {},
     "cannot open it: No such file or directory",
     1},
    {"erase_size_not_a_power_of_two",
     {"write", "--size", "96k", "--erase-size", "48k", "@", "hi"},
     true,
     {100, 0x11, {}},
     {},
     "not a power of two",
     1},
    {"size_not_whole_blocks",
     {"write", "--size", "96k", "--erase-size", "64k", "@", "hi"},
     true,
     {100, 0x11, {}},
     {},
     "not whole erase blocks of 65536",
     1},
    {"offset_inside_a_block",
     {"write", "--size", "64k", "--erase-size", "64k", "--offset", "4k", "@", "hi"},
     true,
     {0x40000, 0x11, {}},
     {},
     "not at the start of an erase block",
     1},
    {"erase_size_zero",
     {"write", "--size", "64k", "--erase-size", "0", "@", "hi"},
     true,
     {100, 0x11, {}},
     {},
     "at least one byte",
     1},
    {"no_size", {"write", "@", "hi"}, true, {100, 0x11, {}}, {}, "--size SIZE is needed", 1},
    {"no_text",
     {"write", "--size", "64k", "@"},
     true,
     {100, 0x11, {}},
     {},
     "IMAGE and TEXT are needed",
     1},
    {"oob_on_write",
     {"write", "--size", "64k", "--oob", "2048:64", "@", "hi"},
     true,
     {100, 0x11, {}},
     {},
     "--oob is for reading",
     1},
    {"not_a_file", {"write", "--size", "64k", "/", "hi"}, false, {}, {}, "not a regular file", 1},
    {"no_directory",
     {"write", "--size", "64k", "/nonexistent/dir/image", "hi"},
     false,
     {},
     {},
     "cannot create a temporary file next to it",
     1},
};

void PrintTo(const WriteCase &c, std::ostream *os) {
    *os << c.name;
}

class WriteTable : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteTable, Case) {
    const WriteCase &c = GetParam();
    Sandbox box;
    const std::string path = box.path("image.bin");
    const Bytes before = flash_bytes(c.before);
    if (c.exists)
        write_file(path, before);
    const Out o = image_tool(c.args, path);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, "");
    if (!*c.err)
        EXPECT_EQ(o.err, "");
    else
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    if (c.status == 0)
        EXPECT_EQ(
            hosttest::image_diff(flash_bytes(c.after), read_file(path), {{"image", 0xffffffffu}}),
            "");
    else if (c.exists)
        EXPECT_EQ(read_file(path), before) << "a failed write changed the image";
    else
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "a failed write left an image";
    // Only the image, never a temporary file.
    const std::vector<std::string> want = c.exists || c.status == 0
                                              ? std::vector<std::string>{"image.bin"}
                                              : std::vector<std::string>{};
    EXPECT_EQ(files_in(box.dir()), want);
}

std::string write_name(const testing::TestParamInfo<WriteCase> &i) {
    return i.param.name;
}

INSTANTIATE_TEST_SUITE_P(Image, WriteTable, testing::ValuesIn(write_cases), write_name);

// The file's mode stays; a new one gets 0666 less the umask; a link's
// target is replaced and the link stays.
TEST(ImageWrite, KeepsModeAndLinks) {
    Sandbox box;
    const std::string path = box.path("image.bin");
    write_file(path, Bytes(4096, 0));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(image_tool({"write", "--size", "4k", "@", "hi"}, path).status, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    const mode_t mask = umask(027);
    const std::string fresh = box.path("fresh.bin");
    const Out o = image_tool({"write", "--size", "4k", "@", "hi"}, fresh);
    umask(mask);
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    const std::string link = box.path("link.bin");
    ASSERT_EQ(symlink("image.bin", link.c_str()), 0);
    ASSERT_EQ(image_tool({"write", "--size", "4k", "@", "via the link"}, link).status, 0);
    struct stat lst;
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(image_tool({"read", "@"}, path).out, "via the link\n");
}

// Written by root, the new file keeps the old one's owner and group (a
// user's own file keeps them anyway).
TEST(ImageWrite, KeepsOwnerAndGroupForRoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: only root gives a file to another user";
    Sandbox box;
    const std::string path = box.path("image.bin");
    write_file(path, Bytes(4096, 0));
    ASSERT_EQ(chown(path.c_str(), 65534, 65533), 0);
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"write", "--size", "4k", "@", "hi"},
          {"write", "--size", "4k", "--offset", "0", "@", "hi"}}) {
        const Out o = image_tool(args, path);
        ASSERT_EQ(o.status, 0) << o.err;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65533u);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
    }
}

// Started with SIGCHLD ignored (env --ignore-signal), a write over an
// existing image still says how it went.
TEST(ImageWrite, ReplacesWithChildSignalsIgnored) {
    Sandbox box;
    const std::string path = box.path("image.bin");
    write_file(path, Bytes(4096, 0));
    const Out o = image_tool({"write", "--size", "4k", "@", "hi"}, path, "",
                             "exec env --ignore-signal=CHLD \"$0\" \"$@\"");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(read_file(path), flash_bytes({4096, 0xff, {{0, record("hi")}}}));
    EXPECT_EQ(files_in(box.dir()), std::vector<std::string>{"image.bin"});
}

// A dangling link names the file to make: it is made, the link stays, and
// a chain of relative links is followed from each link's own directory.
TEST(ImageWrite, DanglingLinksMakeTheirTarget) {
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub/hop", box.path("link.bin").c_str()), 0);
    ASSERT_EQ(symlink("made.bin", box.path("sub/hop").c_str()), 0);
    const Out o = image_tool({"write", "--size", "4k", "@", "made"}, box.path("link.bin"));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(box.path("sub/made.bin")),
              flash_bytes({4096, 0xff, {{0, record("made")}}}));
    struct stat lst;
    ASSERT_EQ(lstat(box.path("link.bin").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(files_in(box.path("sub")), (std::vector<std::string>{"hop", "made.bin"}));

    ASSERT_EQ(symlink("loop", box.path("loop").c_str()), 0);
    const Out loop = image_tool({"write", "--size", "4k", "@", "x"}, box.path("loop"));
    EXPECT_EQ(loop.status, 1);
    EXPECT_NE(loop.err.find("Too many levels of symbolic links"), std::string::npos) << loop.err;
}

// A write that fails once its new file exists (here the file size limit,
// SIGXFSZ ignored, so that the write itself fails) leaves the old image,
// or no file at all, and nothing else: for a new image, into an image
// with --offset, and into a new file with --output.
TEST(ImageWrite, FailureAfterTheNewFileExists) {
    const Bytes flash = flash_bytes({256 * 1024, 0x5a, {{128 * 1024, record("old")}}});
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *made; // the file the write makes, "" for image.bin itself
    } rows[] = {
        {"new_image", {"write", "--size", "256k", "@", "new"}, ""},
        {"at_offset", {"write", "--size", "64k", "--offset", "128k", "@", "new"}, ""},
        {"output",
         {"write", "--size", "64k", "--offset", "128k", "--output", "new.bin", "@", "new"},
         "new.bin"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Sandbox box;
        const std::string path = box.path("image.bin");
        write_file(path, flash);
        std::vector<std::string> args = r.args;
        for (std::string &a : args)
            if (a == "new.bin")
                a = box.path("new.bin");
        // 64 blocks of 512 bytes: the old image is larger, so the new one
        // can not be written whole.
        const Out o =
            image_tool(args, path, "", "ulimit -f 64 && trap '' XFSZ && exec \"$0\" \"$@\"");
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("File too large"), std::string::npos) << o.err;
        EXPECT_EQ(read_file(path), flash);
        EXPECT_EQ(files_in(box.dir()), std::vector<std::string>{"image.bin"});
    }
}

// The fallbacks, on a file system made to lack what the replacement
// prefers (a preload library): no O_TMPFILE, so a named temporary file
// from the start; no way to link an unnamed file, so its bytes copied into
// a named one. Writes in each workflow, and ones that fail once the new
// file exists, leave only the image, new or old.
TEST(ImageWrite, FallbacksLeaveOnlyTheImage) {
    const Bytes flash = flash_bytes({256 * 1024, 0x5a, {{128 * 1024, record("old")}}});
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool exists; // the image is there before
        Bytes after;
    } rows[] = {
        {"new_image",
         {"write", "--size", "256k", "@", "new"},
         false,
         flash_bytes({256 * 1024, 0xff, {{0, record("new")}}})},
        {"over_an_image",
         {"write", "--size", "256k", "@", "new"},
         true,
         flash_bytes({256 * 1024, 0xff, {{0, record("new")}}})},
        {"at_offset",
         {"write", "--size", "64k", "--offset", "128k", "@", "new"},
         true,
         flash_bytes(
             {256 * 1024, 0x5a, {{128 * 1024, record("old")}, {128 * 1024, record("new")}}})},
    };
    for (const char *fault : {"no-tmpfile", "no-link"}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(fault) + " " + r.name);
            Sandbox box, notes;
            const std::string path = box.path("image.bin"), seen = notes.path("seen");
            const std::string env = std::string("env IMAGE_FS_FAULT=") + fault +
                                    " IMAGE_FS_FAULT_SEEN=" + seen +
                                    " LD_PRELOAD=" + IMAGE_FS_FAULTS_LIB +
                                    " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1";
            if (r.exists)
                write_file(path, flash);
            const std::string fails =
                "ulimit -f 64 && trap '' XFSZ && exec " + env + " \"$0\" \"$@\"";
            Out o = image_tool(r.args, path, "", fails.c_str());
            EXPECT_EQ(o.status, 1);
            EXPECT_NE(o.err.find("File too large"), std::string::npos) << o.err;
            EXPECT_EQ(files_in(box.dir()), r.exists ? std::vector<std::string>{"image.bin"}
                                                    : std::vector<std::string>{});
            if (r.exists)
                EXPECT_EQ(read_file(path), flash);

            const std::string works = "exec " + env + " \"$0\" \"$@\"";
            o = image_tool(r.args, path, "", works.c_str());
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(read_file(path), r.after);
            EXPECT_EQ(files_in(box.dir()), std::vector<std::string>{"image.bin"});
            // The fault was made: the fallback ran.
            const Bytes made = read_file(seen);
            EXPECT_NE(std::string(made.begin(), made.end()).find(fault), std::string::npos);
        }
    }
}

// --output: the golden image is read and left alone, the new file holds
// what the write in place leaves, byte for byte; "-" is stdout. A sparse
// golden image of more than 1 GiB (G suffix) gives a new one as sparse.
TEST(ImageWrite, OutputLeavesTheGoldenImage) {
    Sandbox box;
    const std::string golden = box.path("golden.bin"), inplace = box.path("inplace.bin"),
                      out = box.path("out.bin");
    const Bytes flash = flash_bytes({0x120000, 0x5a, {{0x100000, record("a longer old text")}}});
    write_file(golden, flash);
    write_file(inplace, flash);
    const std::vector<std::string> args = {"write", "--size", "64k", "--offset", "1M"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = args;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    ASSERT_EQ(image_tool(with({"@", "hello"}), inplace).status, 0);
    const Out o = image_tool(with({"--output", out, "@", "hello"}), golden);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(golden), flash);
    EXPECT_EQ(read_file(out), read_file(inplace));
    EXPECT_EQ(
        hosttest::image_diff(
            flash_bytes(
                {0x120000, 0x5a, {{0x100000, record("a longer old text")}, {0x100000, hello}}}),
            read_file(out), {{"image", 0xffffffffu}}),
        "");
    // Over an existing file, and to stdout.
    ASSERT_EQ(image_tool(with({"--output", out, "@", "hello"}), golden).status, 0);
    EXPECT_EQ(read_file(out), read_file(inplace));
    const Out piped = image_tool(with({"--output", "-", "@", "hello"}), golden);
    ASSERT_EQ(piped.status, 0) << piped.err;
    const Bytes want = read_file(inplace);
    EXPECT_TRUE(piped.out == std::string(want.begin(), want.end()));
    EXPECT_EQ(files_in(box.dir()),
              (std::vector<std::string>{"golden.bin", "inplace.bin", "out.bin"}));

    // 1 GiB of hole, data at the start, the record's block, a hole to the
    // end: the new file has data where the golden one has.
    const std::string sparse = box.path("sparse.bin"), sparse_out = box.path("sparse-out.bin");
    {
        std::ofstream f(sparse, std::ios::binary);
        f << "boot loader";
        f.seekp((1u << 30) + 4096);
        f << "tail";
    }
    ASSERT_EQ(truncate(sparse.c_str(), (1ll << 30) + (1 << 20)), 0);
    const Out big = image_tool(
        {"write", "--size", "64k", "--offset", "1G", "--output", sparse_out, "@", "sparse"},
        sparse);
    ASSERT_EQ(big.status, 0) << big.err;
    struct stat in_st, out_st;
    ASSERT_EQ(stat(sparse.c_str(), &in_st), 0);
    ASSERT_EQ(stat(sparse_out.c_str(), &out_st), 0);
    EXPECT_EQ(out_st.st_size, in_st.st_size);
    EXPECT_LT(out_st.st_blocks * 512, 4 << 20) << "the holes were filled";
    EXPECT_EQ(image_tool({"read", "--offset", "1G", "--size", "64k", "@"}, sparse_out).out,
              "sparse\n");
    std::ifstream f(sparse_out, std::ios::binary);
    std::string head(11, '\0'), tail(4, '\0');
    f.read(&head[0], 11);
    f.seekg((1u << 30) + 4096);
    f.read(&tail[0], 4);
    EXPECT_EQ(head, "boot loader");
    EXPECT_EQ(tail, "tail");
}

// The text from a file, byte for byte (a newline at its end included), or
// from stdin; a zero byte in it refused; the new image to stdout; a read
// from stdin, a file or a pipe.
TEST(ImageWrite, TextFilesAndPipes) {
    Sandbox box;
    const std::string path = box.path("image.bin"), text = box.path("text");
    const std::string bytes = "serial=42\nmodel=\xe9t\xff\n";
    write_file(text, Bytes(bytes.begin(), bytes.end()));
    const Bytes want = flash_bytes({4096, 0xff, {{0, record(bytes)}}});

    Out o = image_tool({"write", "--size", "4k", "--text-file", text, "@"}, path);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(path), want);
    o = image_tool({"write", "--size", "4k", "--text-file", "-", "-"}, path, text);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out == std::string(want.begin(), want.end()));
    o = image_tool({"write", "--size", "4k", "--text-file", "-", "@"}, path, text,
                   "cat | exec \"$0\" \"$@\"");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(path), want);
    for (const char *shell : {static_cast<const char *>(nullptr), "cat | exec \"$0\" \"$@\""}) {
        o = image_tool({"read", "-"}, "", path, shell);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, bytes + "\n");
    }
    // Longer than Linux lets one argument be (131,071 bytes), as a file.
    const std::string longer(200000, 'L');
    write_file(text, Bytes(longer.begin(), longer.end()));
    o = image_tool({"write", "--size", "256k", "--text-file", text, "@"}, path);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(path), flash_bytes({256 * 1024, 0xff, {{0, record(longer)}}}));
    EXPECT_EQ(image_tool({"read", "@"}, path).out, longer + "\n");
    // A pipe is read as the file would be: a dump cut short still says so.
    write_file(text, Bytes(want.begin(), want.begin() + 12));
    o = image_tool({"read", "-"}, "", text, "cat | exec \"$0\" \"$@\"");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("mtdtext-image: stdin: the length field claims more"), std::string::npos)
        << o.err;

    const struct {
        const char *name;
        std::string file; // the text file's bytes
        std::vector<std::string> args;
        const char *err;
    } bad[] = {
        {"zero_byte",
         std::string("ab\0cd", 5),
         {"write", "--size", "4k", "--text-file", "@T", "@"},
         "the text holds a zero byte at byte 2, where mtdtext -r would end it"},
        {"empty", "", {"write", "--size", "4k", "--text-file", "@T", "@"}, "the text is empty"},
        {"no_file",
         "",
         {"write", "--size", "4k", "--text-file", "/nonexistent", "@"},
         "mtdtext-image: /nonexistent: No such file or directory"},
        {"text_too",
         "x",
         {"write", "--size", "4k", "--text-file", "@T", "@", "TEXT"},
         "no TEXT with --text-file"},
        {"too_many_bytes",
         std::string(4087, 't'),
         {"write", "--size", "4k", "--text-file", "@T", "@"},
         "Too many bytes - 4097 > 4096 bytes"},
        {"stdout_at_offset",
         "x",
         {"write", "--size", "4k", "--offset", "0", "-", "x"},
         "with --offset, IMAGE is a file"},
        {"output_without_offset",
         "x",
         {"write", "--size", "4k", "--output", "o", "@", "x"},
         "--output is for writing into an image with --offset"},
    };
    for (const auto &r : bad) {
        SCOPED_TRACE(r.name);
        write_file(path, Bytes(100, 0x11));
        write_file(text, Bytes(r.file.begin(), r.file.end()));
        std::vector<std::string> args = r.args;
        for (std::string &a : args)
            if (a == "@T")
                a = text;
        o = image_tool(args, path);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(r.err), std::string::npos) << o.err;
        EXPECT_EQ(read_file(path), Bytes(100, 0x11));
        EXPECT_EQ(files_in(box.dir()), (std::vector<std::string>{"image.bin", "text"}));
    }
}

// Writes killed at random moments (SIGKILL, a few hundred of each kind)
// leave the old image or the new one, and no other file: a new image over
// an old one, and a record written into a whole-flash image with --offset.
// Small images, so the kills cost seconds; the counts go to the test's
// output.
TEST(ImageWrite, KilledAtRandomMomentsLeavesOneFile) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        Bytes old;
        Bytes fresh;
    } rows[] = {
        {"new_image",
         {"write", "--size", "1M", "@", "new text"},
         flash_bytes({1 << 20, 0x5a, {{0, record("old text")}}}),
         flash_bytes({1 << 20, 0xff, {{0, record("new text")}}})},
        {"at_offset",
         {"write", "--size", "64k", "--offset", "2M", "@", "new text"},
         flash_bytes({4 << 20, 0x5a, {{2 << 20, record("old text")}}}),
         flash_bytes(
             {4 << 20, 0x5a, {{2 << 20, record("old text")}, {2 << 20, record("new text")}}})},
    };
    const int kills = 300;
    std::mt19937 random(static_cast<unsigned>(time(nullptr)));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Sandbox box;
        const std::string path = box.path("image.bin");
        std::vector<std::string> words = {MTDTEXT_IMAGE_BIN};
        for (const std::string &a : r.args)
            words.push_back(a == "@" ? path : a);
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        support::Launch how;
        how.path = MTDTEXT_IMAGE_BIN;
        how.argv = argv.data();
        auto run = [&](long kill_after_ns) {
            support::Child c;
            if (!support::child_start(&c, how))
                return -2;
            if (kill_after_ns >= 0) {
                const timespec wait = {0, kill_after_ns};
                nanosleep(&wait, nullptr);
                kill(c.pid, SIGKILL);
            }
            const bool waited = support::child_wait(&c);
            support::child_free(&c);
            return waited ? c.status : -2;
        };
        // How long one write takes here (the quickest of three): the kills
        // fall over that time and a little after.
        long took = 1000000000L;
        for (int i = 0; i < 3; ++i) {
            write_file(path, r.old);
            timespec t0, t1;
            clock_gettime(CLOCK_MONOTONIC, &t0);
            ASSERT_EQ(run(-1), 0);
            clock_gettime(CLOCK_MONOTONIC, &t1);
            ASSERT_EQ(read_file(path), r.fresh);
            took =
                std::min(took, (t1.tv_sec - t0.tv_sec) * 1000000000L + (t1.tv_nsec - t0.tv_nsec));
        }
        std::uniform_int_distribution<long> moment(0, took + took / 4);
        int old_kept = 0, new_in = 0, others = 0;
        write_file(path, r.old);
        for (int i = 0; i < kills; ++i) {
            run(moment(random));
            const Bytes now = read_file(path);
            const std::vector<std::string> names = files_in(box.dir());
            if (names != std::vector<std::string>{"image.bin"}) {
                ++others;
                ADD_FAILURE() << "kill " << i << " left " << testing::PrintToString(names);
                for (const std::string &n : names)
                    unlink(box.path(n.c_str()).c_str());
                write_file(path, r.old);
            } else if (now == r.old) {
                ++old_kept;
            } else if (now == r.fresh) {
                ++new_in;
                write_file(path, r.old);
            } else {
                ADD_FAILURE() << "kill " << i << " left an image that is neither";
                write_file(path, r.old);
            }
        }
        std::cout << "[ kills    ] " << r.name << ": " << kills << " kills over " << took / 1000
                  << " us: old image kept " << old_kept << ", new image in place " << new_in
                  << ", other files " << others << "\n";
    }
}

TEST(ImageTool, HelpVersionAndUsage) {
    const Out help = image_tool({"--help"}, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("mtdtext-image write --size SIZE"), std::string::npos);
    EXPECT_EQ(help.err, "");
    const Out version = image_tool({"--version"}, "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "mtdtext-image " MTDTEXT_VERSION "\n");
    const Out action_help = image_tool({"read", "--help"}, "");
    EXPECT_EQ(action_help.status, 0);
    EXPECT_EQ(action_help.out, help.out);
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{}, {"copy"}, {"read", "--bogus", "x"}, {"read", "--size"}}) {
        const Out o = image_tool(bad, "");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("Try 'mtdtext-image --help'."), std::string::npos) << o.err;
    }
}

// A bad command line names what is wrong: the letter of an unknown short
// option (inside a cluster too), the word of a long one, the option whose
// value is missing.
TEST(ImageTool, NamesTheBadOption) {
    const struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"write", "-xy", "--size", "4k", "img", "hi"}, "write: unknown option '-x'"},
        {{"read", "-q", "img"}, "read: unknown option '-q'"},
        {{"read", "--offset", "0", "-z", "img"}, "read: unknown option '-z'"},
        {{"read", "--bogus", "img"}, "read: unknown option '--bogus'"},
        {{"write", "--size=4k", "--colour", "img", "hi"}, "write: unknown option '--colour'"},
        {{"read", "img", "--size"}, "read: a value is missing after '--size'"},
    };
    for (const auto &c : cases) {
        const Out o = image_tool(c.args, "");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err,
                  std::string("mtdtext-image: ") + c.err + "\nTry 'mtdtext-image --help'.\n");
    }
}

// --- round trips with the device tool ------------------------------------

// A chip of the stand-in, with dev_info in the middle of the flash.
struct Chip {
    const char *name;
    const char *type; // MTDSIM_TYPE
    uint32_t erase;
};

const Chip chips[] = {
    {"nor", "nor", 4096},   {"nor_ecc", "nor-ecc", 4096}, {"ram", "ram", 4096},
    {"fram", "fram", 4096}, {"nand", "nand", 131072},
};

constexpr uint32_t blocks_before = 2, blocks_part = 3, blocks_after = 1;

std::string parts_of(const Chip &c) {
    return "pre:" + std::to_string(blocks_before * c.erase) +
           ",dev_info:" + std::to_string(blocks_part * c.erase) +
           ",cfg:" + std::to_string(blocks_after * c.erase);
}

// Flash that is not erased anywhere: a pattern, an older record at the
// start of dev_info.
Bytes old_flash(const Chip &c) {
    Bytes b((blocks_before + blocks_part + blocks_after) * c.erase);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 13 + 5);
    const std::string old = record(std::string(300, 'o'));
    std::copy(old.begin(), old.end(), b.begin() + blocks_before * c.erase);
    return b;
}

hosttest::Run device(const Sandbox &box, const Chip &c, const Bytes &flash,
                     const std::vector<std::string> &args) {
    hosttest::Setup s;
    s.parts = parts_of(c);
    s.erasesize = std::to_string(c.erase);
    s.env = {{"MTDSIM_TYPE", c.type}};
    s.image = flash;
    s.args = args;
    return hosttest::run_tool(box, s);
}

// Texts for the round trips: short, one filling most of a block, one
// across two blocks (on the 4 KiB chips).
std::vector<std::string> texts() {
    return {"serial=42 model=demo", std::string(4000, 'b'), "x" + std::string(6000, 'y') + "z"};
}

void PrintTo(const Chip &c, std::ostream *os) {
    *os << c.name;
}

class RoundTrip : public testing::TestWithParam<Chip> {};

// mtdtext -w on the flash, and mtdtext-image write --offset on a copy of
// the same flash: the same bytes; mtdtext-image reads the text back.
TEST_P(RoundTrip, ImageWriteIsWhatTheDeviceWrites) {
    const Chip &c = GetParam();
    const uint32_t at = blocks_before * c.erase, size = blocks_part * c.erase;
    for (const std::string &text : texts()) {
        SCOPED_TRACE(text.substr(0, 20));
        Sandbox box;
        const Bytes flash = old_flash(c);
        const hosttest::Run dev = device(box, c, flash, {"-w", text});
        ASSERT_EQ(dev.status, 0);
        ASSERT_EQ(dev.err.find("failed"), std::string::npos) << dev.err;

        const std::string path = box.path("image.bin");
        write_file(path, flash);
        const Out w =
            image_tool({"write", "--size", std::to_string(size), "--erase-size",
                        std::to_string(c.erase), "--offset", std::to_string(at), "@", text},
                       path);
        ASSERT_EQ(w.status, 0) << w.err;
        EXPECT_EQ(hosttest::image_diff(dev.image, read_file(path),
                                       {{"pre", at}, {"dev_info", size}, {"cfg", c.erase}}),
                  "");

        write_file(path, dev.image);
        const Out r = image_tool(
            {"read", "--offset", std::to_string(at), "--size", std::to_string(size), "@"}, path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, text + "\n");
    }
}

// A new partition image put on the flash as a programmer does (the
// partition's bytes replaced whole): mtdtext -r prints the text.
TEST_P(RoundTrip, DeviceReadsTheImage) {
    const Chip &c = GetParam();
    const uint32_t at = blocks_before * c.erase, size = blocks_part * c.erase;
    for (const std::string &text : texts()) {
        SCOPED_TRACE(text.substr(0, 20));
        Sandbox box;
        const std::string path = box.path("image.bin");
        const Out w = image_tool({"write", "--size", std::to_string(size), "@", text}, path);
        ASSERT_EQ(w.status, 0) << w.err;
        const Bytes part = read_file(path);
        ASSERT_EQ(part.size(), size);
        Bytes flash = old_flash(c);
        std::copy(part.begin(), part.end(), flash.begin() + at);
        const hosttest::Run dev = device(box, c, flash, {"-r"});
        EXPECT_EQ(dev.status, 0);
        EXPECT_EQ(dev.err, text + "\n");
    }
}

std::string chip_name(const testing::TestParamInfo<Chip> &i) {
    return i.param.name;
}

INSTANTIATE_TEST_SUITE_P(Image, RoundTrip, testing::ValuesIn(chips), chip_name);

// A NAND partition that mtdtext -w wrote, dumped as nanddump --oob lays it
// out (the stand-in keeps no OOB bytes: each page gets bytes that would
// spoil the record if they were read as flash bytes), read back with --oob,
// the whole flash and the partition's pages alone.
TEST(ImageNandDump, ReadsWhatTheDeviceWrote) {
    const Chip nand = chips[4];
    ASSERT_STREQ(nand.type, "nand");
    const uint32_t at = blocks_before * nand.erase, size = blocks_part * nand.erase;
    // 2 KiB pages: a text across pages, and one across the first block (as
    // long as Linux passes one argument).
    for (const std::string &text :
         {std::string("serial=42"), std::string(5000, 'p'), std::string(131070, 'q')}) {
        SCOPED_TRACE(text.size());
        Sandbox box;
        const hosttest::Run dev = device(box, nand, old_flash(nand), {"-w", text});
        ASSERT_EQ(dev.status, 0);
        const Bytes dump = with_oob(dev.image, 2048, 64);
        const std::string path = box.path("dump.bin");
        write_file(path, dump);
        const Out whole = image_tool({"read", "--oob", "2048:64", "--offset", std::to_string(at),
                                      "--size", std::to_string(size), "@"},
                                     path);
        EXPECT_EQ(whole.status, 0) << whole.err;
        EXPECT_EQ(whole.out, text + "\n");

        // nanddump -s of the partition alone: its pages from the file's start.
        const size_t stride = 2048 + 64;
        write_file(path, Bytes(dump.begin() + static_cast<long>(at / 2048 * stride),
                               dump.begin() + static_cast<long>((at + size) / 2048 * stride)));
        const Out part = image_tool({"read", "--oob", "2048:64", "@"}, path);
        EXPECT_EQ(part.status, 0) << part.err;
        EXPECT_EQ(part.out, text + "\n");
    }
}

// nanddump's --bb methods (mtd-utils 2.1), for a dump with --oob: the
// pages one by one, each page's bytes then its OOB bytes. Each block is
// asked whether it is bad; a bad one is written as 0xff, its OOB bytes too,
// with padbad; left out with skipbad (the default), the dump running on
// past the requested end by a block, at most to the device's end; read as
// it is with dumpbad, where its first page's OOB holds the marker the
// kernel wrote (byte 0 zero, after an erase of the block).
enum class Bb { padbad, dumpbad, skipbad };

Bytes nanddump(const Bytes &dev, uint32_t erase, const std::vector<uint32_t> &bad, Bb how) {
    const uint32_t page = 2048, oob = 64;
    Bytes d;
    uint64_t end = dev.size();
    for (uint64_t at = 0; at < end; at += page) {
        const uint32_t block = static_cast<uint32_t>(at / erase);
        const bool is_bad = std::find(bad.begin(), bad.end(), block) != bad.end();
        if (is_bad && how == Bb::skipbad) {
            end = std::min<uint64_t>(end + erase, dev.size());
            at += erase - page;
            continue;
        }
        Bytes data(dev.begin() + static_cast<long>(at), dev.begin() + static_cast<long>(at + page));
        Bytes o = oob_of(at / page, oob);
        if (is_bad) {
            std::fill(o.begin(), o.end(), 0xff);
            if (how == Bb::padbad)
                std::fill(data.begin(), data.end(), 0xff);
            else if (at % erase == 0)
                o[0] = 0;
        }
        d.insert(d.end(), data.begin(), data.end());
        d.insert(d.end(), o.begin(), o.end());
    }
    return d;
}

// A NAND chip of the stand-in with bad blocks, its dev_info written by
// mtdtext -w, dumped as nanddump --oob does, of the whole chip or of the
// partition's own device: a dump made with --bb=padbad reads right
// wherever the bad block is; a bad block left in with --bb=dumpbad is
// reported where it lies in the partition; of a dump with the default
// --bb=skipbad, what can be told is reported: a partition dump a block
// short, another partition's bytes where the record should be.
TEST(ImageNandDump, BadBlocks) {
    const uint32_t erase = 131072;
    const struct {
        const char *name;
        uint32_t before, part; // blocks before dev_info, dev_info's blocks; one block after
        std::vector<uint32_t> bad;
        Bb how;
        bool whole;      // a dump of the whole chip, else of dev_info's device
        const char *err; // nullptr: the text is read
    } cases[] = {
        {"bad_before_padbad", 1, 2, {0}, Bb::padbad, true, nullptr},
        {"bad_before_dumpbad", 1, 2, {0}, Bb::dumpbad, true, nullptr},
        {"bad_inside_padbad", 1, 2, {2}, Bb::padbad, true, nullptr},
        {"bad_inside_padbad_partition", 1, 2, {2}, Bb::padbad, false, nullptr},
        {"bad_inside_dumpbad",
         1,
         2,
         {2},
         Bb::dumpbad,
         true,
         "the page at flash offset 262144 is marked bad (OOB byte 0 is 0x00)"},
        {"bad_inside_dumpbad_partition",
         1,
         2,
         {2},
         Bb::dumpbad,
         false,
         "the page at flash offset 131072 is marked bad"},
        {"bad_inside_skipbad_partition",
         1,
         2,
         {2},
         Bb::skipbad,
         false,
         "holds 131072 flash bytes from offset 0, too few for a partition of 262144"},
        {"bad_before_skipbad_next_partition",
         2,
         1,
         {1},
         Bb::skipbad,
         true,
         "the length field at flash offset 262144 is neither a number nor erased flash"},
    };
    const std::string text = "serial=42 model=demo";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const uint32_t at = c.before * erase, size = c.part * erase;
        // Erased flash, the partition after dev_info holding data of its own.
        Bytes flash((c.before + c.part + 1) * erase, 0xff);
        const std::string other = "UBI#\x01\0\0\0 data of the next partition";
        std::copy(other.begin(), other.end(), flash.begin() + at + size);
        hosttest::Setup s;
        s.parts = "pre:" + std::to_string(at) + ",dev_info:" + std::to_string(size) +
                  ",cfg:" + std::to_string(erase);
        s.erasesize = std::to_string(erase);
        std::string bad;
        for (uint32_t b : c.bad)
            bad += (bad.empty() ? "" : ",") + std::to_string(b);
        s.env = {{"MTDSIM_TYPE", "nand"}, {"MTDSIM_BAD_BLOCKS", bad}};
        s.image = flash;
        s.args = {"-w", text};
        const hosttest::Run dev = hosttest::run_tool(box, s);
        ASSERT_EQ(dev.status, 0);
        ASSERT_EQ(dev.err.find("failed"), std::string::npos) << dev.err;

        std::vector<std::string> args = {"read", "--oob", "2048:64"};
        Bytes dump;
        if (c.whole) {
            dump = nanddump(dev.image, erase, c.bad, c.how);
            args.insert(args.end(), {"--offset", std::to_string(at)});
        } else {
            std::vector<uint32_t> bad_in_part;
            for (uint32_t b : c.bad)
                if (b >= c.before && b < c.before + c.part)
                    bad_in_part.push_back(b - c.before);
            dump = nanddump(Bytes(dev.image.begin() + at, dev.image.begin() + at + size), erase,
                            bad_in_part, c.how);
        }
        args.insert(args.end(), {"--size", std::to_string(size), "@"});
        const std::string path = box.path("chip.dump");
        write_file(path, dump);
        const Out o = image_tool(args, path);
        if (!c.err) {
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out, text + "\n");
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        }
    }
}

} // namespace
