// Decoding the record's length field and the /proc/mtd lines, on buffers of
// exactly the size given, so a sanitizer build catches any over-read.

#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "digits.h"
#include "mtd_table.h"
#include "record.h"

using namespace mtdtext;

namespace {

// The one table of the length-field decode: every row the tests know, each
// on a buffer of exactly its bytes (as -r's buffer ends at the partition's
// end). The field is decoded by the C library's strtoul: the end-to-end
// cases in tests/cases.txt run some of these rows through the tool, also
// under the device's C library in the VM.
TEST(RecordDecode, lengthFieldAndShownText) {
    using namespace std::string_literals;
    struct {
        const char *what;
        std::string bytes;
        uint32_t length;   // the payload length, clamped to the bytes after the field
        std::string shown; // what -r prints: the payload up to its first zero byte
    } const rows[] = {
        {"a record", "7\0\0\0\0\0\0\0hello\0\0"s, 7, "hello"},
        {"an older text's tail after the record", "7\0\0\0\0\0\0\0hello\0\0ng ago text\0\0"s, 7,
         "hello"},
        {"a length of 1", "1\0\0\0\0\0\0\0hello\0\0"s, 1, "h"},
        {"no zero byte within the length", "5\0\0\0\0\0\0\0abcdefgh"s, 5, "abcde"},
        {"claims more than the buffer holds", "7\0\0\0\0\0\0\0hel"s, 3, "hel"},
        {"seven digits, more than the buffer holds", "fffffff\0abc"s, 3, "abc"},
        {"eight digits, more than the buffer holds",
         "ffffffff"s
         "hello\0\0"s,
         7, "hello"},
        {"no zero byte up to the buffer's end", "ffffff00" + std::string(65536 - 8, 'Z'), 65536 - 8,
         std::string(65536 - 8, 'Z')},
        {"eight bytes: no payload at all", "fffffff\0"s, 0, ""},
        {"shorter than the field", "fffffff"s, 0, ""},
        {"empty", ""s, 0, ""},
        {"eight digits stop at the field", "12345678abcd"s, 4, "abcd"},
        {"eight digits, no terminator", "00000007hello\0\0"s, 7, "hello"},
        {"digits run past the field: only eight count", "0000000000000007hello\0\0"s, 0, ""},
        {"a - sign makes a huge count, clamped", "-1\0\0\0\0\0\0hi\0\0"s, 4, "hi"},
        {"a + sign", "+7\0\0\0\0\0\0hello\0\0"s, 7, "hello"},
        {"leading blank and tab", " \t7\0\0\0\0\0hello\0\0"s, 7, "hello"},
        {"trailing blanks", "7      \0hello\0\0"s, 7, "hello"},
        {"garbage after the digits", "3zzzzzzzhello\0\0"s, 3, "hel"},
        {"a 0x prefix is taken as hex", "0x10\0\0\0\0"s + std::string(16, 'a'), 16,
         std::string(16, 'a')},
        {"a blank and a 0x prefix", " 0x7\0\0\0\0hello\0\0"s, 7, "hello"},
        {"no digits", "zz\0\0\0\0\0\0hello\0\0"s, 0, ""},
        {"all zero", std::string(64, '\0'), 0, ""},
        {"erased flash", std::string(64, '\xff'), 0, ""},
    };
    for (const auto &r : rows) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[r.bytes.size()]);
        memcpy(exact.get(), r.bytes.data(), r.bytes.size());
        const uint32_t size = static_cast<uint32_t>(r.bytes.size());
        const uint32_t length = record_payload_length(exact.get(), size);
        EXPECT_EQ(length, r.length) << r.what;
        // A length of 0 shows nothing, whatever the bytes after the field.
        const uint8_t *payload = exact.get() + (length ? record_field_size : 0);
        const std::string shown(reinterpret_cast<const char *>(payload),
                                record_shown_length(payload, length));
        EXPECT_EQ(shown, r.shown) << r.what;
    }
}

TEST(RecordBuild, layoutOfAbc) {
    uint8_t rec[13] = {};
    record_build(rec, "abc", 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec), 13),
              std::string("5\0\0\0\0\0\0\0abc\0\0", 13));
    uint8_t big[8 + 0x1d + 2] = {};
    record_build(big, std::string(0x1d, 'x').c_str(), 0x1d);
    EXPECT_STREQ(reinterpret_cast<char *>(big), "1f");
}

// The numbers the tool writes without printf, at the edges of each digit
// count and of the 32-bit range.
TEST(PutDigits, decimalAndHex) {
    struct Row {
        uint32_t value;
        Base base;
        const char *text;
    };
    const Row rows[] = {
        {0, Base::decimal, "0"},
        {9, Base::decimal, "9"},
        {10, Base::decimal, "10"},
        {131072, Base::decimal, "131072"},
        {4294967295u, Base::decimal, "4294967295"},
        {0, Base::hex, "0"},
        {0xf, Base::hex, "f"},
        {0x10, Base::hex, "10"},
        {0xabcdef, Base::hex, "abcdef"},
        {0xfffffff, Base::hex, "fffffff"},
        {0xffffffffu, Base::hex, "ffffffff"},
    };
    for (const Row &r : rows) {
        char out[digits_max + 1];
        memset(out, 'x', sizeof out);
        char *end = put_digits(out, r.value, r.base);
        EXPECT_STREQ(out, r.text) << r.value;
        EXPECT_EQ(end, out + strlen(r.text)) << r.value;
        EXPECT_EQ(out[digits_max], 'x') << "wrote past digits_max for " << r.value;
    }
}

TEST(PutNumbered, pathsAndTheirRoom) {
    char path[24];
    EXPECT_TRUE(put_numbered(path, sizeof path, "/dev/mtd#", 2));
    EXPECT_STREQ(path, "/dev/mtd2");
    // Signed, as the table's scan reads the number.
    EXPECT_TRUE(put_numbered(path, sizeof path, "/dev/mtd#", -2));
    EXPECT_STREQ(path, "/dev/mtd-2");
    EXPECT_TRUE(put_numbered(path, sizeof path, "/dev/mtd/#", INT32_MIN));
    EXPECT_STREQ(path, "/dev/mtd/-2147483648");
    EXPECT_TRUE(put_numbered(path, sizeof path, "/dev/mtd/#", INT32_MAX));
    EXPECT_STREQ(path, "/dev/mtd/2147483647");
    EXPECT_TRUE(put_numbered(path, 12, "/dev/mtd#", -10));
    EXPECT_STREQ(path, "/dev/mtd-10");
    EXPECT_FALSE(put_numbered(path, 11, "/dev/mtd#", -10));
    EXPECT_STREQ(path, "/dev/mtd-1");
    // Exactly full: 14 characters and the zero; one byte less cuts it.
    EXPECT_TRUE(put_numbered(path, 15, "/sys/mtd#/dev", 12));
    EXPECT_STREQ(path, "/sys/mtd12/dev");
    EXPECT_FALSE(put_numbered(path, 14, "/sys/mtd#/dev", 12));
    EXPECT_STREQ(path, "/sys/mtd12/de");
    EXPECT_FALSE(put_numbered(path, 10, "/dev/mtd#", 12));
    EXPECT_STREQ(path, "/dev/mtd1");
    EXPECT_FALSE(put_numbered(path, 1, "/x#", 0));
    EXPECT_STREQ(path, "");
}

TEST(RecordShownLength, stopsAtZeroOrLength) {
    const uint8_t p[] = {'a', 'b', 0, 'c'};
    EXPECT_EQ(record_shown_length(p, 4), 2u);
    EXPECT_EQ(record_shown_length(p, 1), 1u);
    EXPECT_EQ(record_shown_length(p, 0), 0u);
}

TEST(TableLine, indexAndSize) {
    int index = -7;
    EXPECT_TRUE(table_line_index("mtd3: 00020000 00010000 \"dev_info\"", &index));
    EXPECT_EQ(index, 3);
    // As a %d scan reads the number: white space and a sign before the
    // digits, leading zeros, nothing looked at after them, an int's range.
    const struct {
        const char *line;
        bool found;
        int index;
    } rows[] = {
        {"mtd 12:", true, 12},
        {"mtd\t+2: 1", true, 2},
        {"mtd+2:", true, 2},
        {"mtd-2: 00010000 00010000 \"dev_info\"", true, -2},
        {"mtd007x", true, 7},
        {"mtd00000000012:", true, 12},
        {"mtd12345678:", true, 12345678},
        {"mtd2147483647:", true, 2147483647},
        {"mtd-2147483648:", true, INT32_MIN},
        {"mtd2147483648:", false, 0},
        {"mtd99999999999: 1", false, 0},
        {"mtd- 2:", false, 0},
        {"mtd+:", false, 0},
        {"mtdx: 1", false, 0},
        {"mtd", false, 0},
        {" mtd2:", false, 0},
        {"dev:    size   erasesize  name", false, 0},
    };
    for (const auto &r : rows) {
        index = -7;
        EXPECT_EQ(table_line_index(r.line, &index), r.found) << r.line;
        if (r.found)
            EXPECT_EQ(index, r.index) << r.line;
    }

    uint32_t size = 0;
    EXPECT_TRUE(table_line_size("mtd3: 00020000 00010000 \"dev_info\"", &size));
    EXPECT_EQ(size, 0x20000u);
    EXPECT_FALSE(table_line_size("xdev_info", &size));
    EXPECT_TRUE(table_line_size("mtd0: fffffffff 1", &size));
    EXPECT_EQ(size, 0xffffffffu);
    EXPECT_TRUE(table_line_size("mtd0: zz", &size));
    EXPECT_EQ(size, 0u);
}

// Through a pipe, as read(2) hands it over: lines longer than one read,
// an empty one, a last one without its newline.
TEST(TableLine, wholeLinesOfAnyLength) {
    const std::string longname(10000, 'n');
    const std::string text = "dev:    size\n\nmtd0: 1 2 \"" + longname + "\"\nlast";
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(ends[1]);
    TableFile table(ends[0]);
    TableLine line;
    ASSERT_EQ(table_line_read(table, line), LineRead::line);
    EXPECT_STREQ(line.text, "dev:    size");
    ASSERT_EQ(table_line_read(table, line), LineRead::line);
    EXPECT_STREQ(line.text, "");
    ASSERT_EQ(table_line_read(table, line), LineRead::line);
    EXPECT_EQ(std::string(line.text), "mtd0: 1 2 \"" + longname + "\"");
    ASSERT_EQ(table_line_read(table, line), LineRead::line); // no newline at the end
    EXPECT_STREQ(line.text, "last");
    EXPECT_EQ(table_line_read(table, line), LineRead::end);
    EXPECT_EQ(table.error, 0);
    close(ends[0]);
}

TEST(TableLine, aFailedReadEndsTheTableWithItsError) {
    TableFile table(-1);
    TableLine line;
    EXPECT_EQ(table_line_read(table, line), LineRead::end);
    EXPECT_EQ(table.error, EBADF);
}

} // namespace
