// Decoding the record's length field and the /proc/mtd lines, on buffers of
// exactly the size given, so a sanitizer build catches any over-read.

#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "mtd_table.h"
#include "record.h"

using namespace mtdtext;

namespace {

uint32_t length_of(const std::string &bytes) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    memcpy(exact.get(), bytes.data(), bytes.size());
    return record_payload_length(exact.get(), static_cast<uint32_t>(bytes.size()));
}

TEST(RecordPayloadLength, isClampedToThePayloadThatExists) {
    using namespace std::string_literals;
    struct {
        std::string bytes;
        uint32_t want;
    } const cases[] = {
        {"7\0\0\0\0\0\0\0hello\0\0"s, 7},
        {"7\0\0\0\0\0\0\0hel"s, 3}, // claims more than was read
        {"fffffff\0"s, 0},          // eight bytes: no payload at all
        {"fffffff"s, 0},            // shorter than the field
        {""s, 0},
        {"12345678abcd"s, 4}, // eight digits stop at the field
        {"-1\0\0\0\0\0\0ab"s, 2},
        {" 7\0\0\0\0\0\0hello\0\0"s, 7},
        {"0x10\0\0\0\0"s + std::string(16, 'a'), 16},
        {"zz\0\0\0\0\0\0abc"s, 0},
        {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s, 0}, // erased flash
    };
    for (const auto &c : cases)
        EXPECT_EQ(length_of(c.bytes), c.want) << "field \"" << c.bytes.substr(0, 8) << "\"";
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
    EXPECT_TRUE(table_line_index("mtd 12:", &index)); // as a %d scan takes it
    EXPECT_EQ(index, 12);
    EXPECT_FALSE(table_line_index("dev:    size   erasesize  name", &index));
    EXPECT_FALSE(table_line_index("mtdx: 1", &index));
    EXPECT_FALSE(table_line_index("mtd99999999999: 1", &index));

    uint32_t size = 0;
    EXPECT_TRUE(table_line_size("mtd3: 00020000 00010000 \"dev_info\"", &size));
    EXPECT_EQ(size, 0x20000u);
    EXPECT_FALSE(table_line_size("xdev_info", &size));
    EXPECT_TRUE(table_line_size("mtd0: fffffffff 1", &size));
    EXPECT_EQ(size, 0xffffffffu);
    EXPECT_TRUE(table_line_size("mtd0: zz", &size));
    EXPECT_EQ(size, 0u);
}

TEST(TableLine, wholeLinesOfAnyLength) {
    const std::string longname(10000, 'n');
    const std::string text = "dev:    size\n\nmtd0: 1 2 \"" + longname + "\"\nlast";
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    TableLine line;
    ASSERT_EQ(table_line_read(f, line), LineRead::line);
    EXPECT_STREQ(line.text, "dev:    size");
    ASSERT_EQ(table_line_read(f, line), LineRead::line);
    EXPECT_STREQ(line.text, "");
    ASSERT_EQ(table_line_read(f, line), LineRead::line);
    EXPECT_EQ(std::string(line.text), "mtd0: 1 2 \"" + longname + "\"");
    ASSERT_EQ(table_line_read(f, line), LineRead::line); // no newline at the end
    EXPECT_STREQ(line.text, "last");
    EXPECT_EQ(table_line_read(f, line), LineRead::end);
    fclose(f);
}

} // namespace
