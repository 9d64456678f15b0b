// The flash module in-process against the MTD stand-in (linked into this
// test), for calls the command line never makes: other offsets and lengths,
// and the exact block steps each one costs.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "flash.h"
#include "mtdsim.h"
#include "op_log.h"
#include "record.h"
#include "run_tool.h"

using hosttest::Sandbox;
using mtdtext::record_payload_length;

namespace {

constexpr uint32_t E = 65536;
constexpr uint32_t blocks = 4;
constexpr uint32_t S = E * blocks;
// before:64k, dev_info:256k, after:64k
constexpr uint32_t base = E;

std::vector<uint8_t> read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
}

class FlashTest : public testing::Test {
protected:
    void SetUp() override {
        image_.resize(E + S + E);
        for (size_t i = 0; i < image_.size(); ++i)
            image_[i] = static_cast<uint8_t>(i * 7 + 3);
        start("before:64k,dev_info:256k,after:64k", "64k");
        setenv("MTDSIM_STRICT", "1", 1);
        ASSERT_EQ(mtdsim_reset(), 0);
    }
    // Writes image_ as the flash and points the stand-in at it, with an
    // empty op log.
    void start(const char *parts, const char *erasesize) {
        std::ofstream(box_.path("flash.img"), std::ios::binary)
            .write(reinterpret_cast<const char *>(image_.data()),
                   static_cast<std::streamsize>(image_.size()));
        unlink(box_.path("ops.log").c_str());
        setenv("MTDSIM_IMAGE", box_.path("flash.img").c_str(), 1);
        setenv("MTDSIM_PARTS", parts, 1);
        setenv("MTDSIM_ERASESIZE", erasesize, 1);
        setenv("MTDSIM_LOG", box_.path("ops.log").c_str(), 1);
    }
    void TearDown() override {
        for (const char *v : {"MTDSIM_IMAGE", "MTDSIM_PARTS", "MTDSIM_ERASESIZE", "MTDSIM_STRICT",
                              "MTDSIM_LOG", "MTDSIM_FAULTS", "MTDSIM_TYPE", "MTDSIM_PAGE_SIZE",
                              "MTDSIM_ECC_FAILED", "MTDSIM_ECC_CORRECTED"})
            unsetenv(v);
        mtdsim_reset();
    }
    std::vector<uint8_t> image() const { return read_all(box_.path("flash.img")); }
    // The erase, read and write steps of the log, without open and close.
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        std::ifstream f(box_.path("ops.log"));
        for (std::string line; std::getline(f, line);)
            if (!line.compare(0, 5, "read ") || !line.compare(0, 6, "erase ") ||
                !line.compare(0, 6, "write ") || !line.compare(0, 9, "eccstats "))
                out.push_back(line);
        return out;
    }
    // The steps, each read-back that covers the one want has there taken
    // as that one: what is read back is checked by the read-back itself,
    // how much at the write plan.
    std::vector<std::string> steps_as(const std::vector<std::string> &want) const {
        std::vector<std::string> got = steps();
        bool changed = false;
        for (size_t i = 0; i < got.size(); ++i) {
            if (changed && i < want.size() && support::read_covers(got[i].c_str(), want[i].c_str()))
                got[i] = want[i];
            changed |= !got[i].compare(0, 6, "erase ") || !got[i].compare(0, 6, "write ");
        }
        return got;
    }

    Sandbox box_;
    std::vector<uint8_t> image_;
};

struct WriteCase {
    const char *what;
    uint32_t offset;
    uint32_t length;
    int32_t result;
    std::vector<std::string> steps;
};

void PrintTo(const WriteCase &c, std::ostream *os) {
    *os << "offset " << c.offset << " length " << c.length;
}

std::string op(const char *kind, uint32_t at, uint32_t count, uint32_t result) {
    return std::string(kind) + " mtd1 " + std::to_string(at) + " " + std::to_string(count) + " = " +
           std::to_string(result);
}
// Block b read whole: before a step, and back after programming it.
std::string rd(uint32_t b) {
    return op("read", b * E, E, E);
}
std::string er(uint32_t b) {
    return op("erase", b * E, E, 0);
}
std::string wr(uint32_t b) {
    return op("write", b * E, E, E);
}
// A write, or a read back, of part of a block.
std::string wr(uint32_t at, uint32_t count) {
    return op("write", at, count, count);
}
std::string rd(uint32_t at, uint32_t count) {
    return op("read", at, count, count);
}

// Spans on NOR are whole words of W bytes, so that a driver that fills a
// partial word with 0xff can not touch the bytes around them.
constexpr uint32_t W = 8;
// The word holding place at, and the unit u at 3E - 100 rounded down.
constexpr uint32_t u = (3 * E - 100) & ~(W - 1);

// Every block of the image holds other bytes, so every block that changes
// is erased. Every block is read before anything changes: the data's
// bytes first, then the rest of each block merged over. The first block is
// erased before the others change (and the word holding the first byte of
// the data read back erased) and written last, the word holding the
// first byte of the data after the rest of it reads back right. (The data
// starts with 0xff, so that word needs no second pass.)
const WriteCase write_cases[] = {
    {"13 bytes merge into block 0",
     0,
     13,
     E,
     {rd(0, 16), rd(16, E - 16), er(0), rd(0, W), wr(W, E - W), rd(W, E - W), wr(0, W), rd(0, W)}},
    {"one whole block",
     0,
     E,
     E,
     {rd(0), er(0), rd(0, W), wr(W, E - W), rd(W, E - W), wr(0, W), rd(0, W)}},
    {"E+13 replaces block 0 and merges into block 1",
     0,
     E + 13,
     E,
     {rd(0), rd(E, 16), rd(E + 16, E - 16), er(0), rd(0, W), er(1), wr(1), rd(1), wr(W, E - W),
      rd(W, E - W), wr(0, W), rd(0, W)}},
    {"two whole blocks",
     0,
     2 * E,
     E,
     {rd(0), rd(1), er(0), rd(0, W), er(1), wr(1), rd(1), wr(W, E - W), rd(W, E - W), wr(0, W),
      rd(0, W)}},
    {"length 0 touches nothing", 0, 0, 0, {}},
    {"the whole partition",
     0,
     S,
     E,
     {rd(0), rd(1), rd(2), rd(3), er(0), rd(0, W), er(1), wr(1), rd(1), er(2), wr(2), rd(2), er(3),
      wr(3), rd(3), wr(W, E - W), rd(W, E - W), wr(0, W), rd(0, W)}},
    {"1000 bytes across a block boundary",
     E - 536,
     1000,
     E,
     {rd(E - 536, 536), rd(E, 464), rd(0, E - 536), rd(E + 464, E - 464), er(0), rd(E - 536, W),
      er(1), wr(1), rd(1), wr(0, E - 536), rd(0, E - 536), wr(E - 536 + W, 536 - W),
      rd(E - 536 + W, 536 - W), wr(E - 536, W), rd(E - 536, W)}},
    {"whole blocks' worth off a boundary merges until aligned",
     E / 2,
     2 * E,
     E,
     {rd(E / 2, E / 2), rd(1), rd(2 * E, E / 2), rd(0, E / 2), rd(2 * E + E / 2, E / 2), er(0),
      rd(E / 2, W), er(1), wr(1), rd(1), er(2), wr(2), rd(2), wr(0, E / 2), rd(0, E / 2),
      wr(E / 2 + W, E / 2 - W), rd(E / 2 + W, E / 2 - W), wr(E / 2, W), rd(E / 2, W)}},
    {"a block's worth off a boundary at the end, its first word unaligned",
     S - E - 100,
     E,
     E,
     {rd(u, 3 * E - u), rd(3 * E, E - 96), rd(2 * E, u - 2 * E), rd(4 * E - 96, 96), er(2),
      rd(u, W), er(3), wr(3), rd(3), wr(2 * E, u - 2 * E), rd(2 * E, u - 2 * E),
      wr(u + W, 3 * E - u - W), rd(u + W, 3 * E - u - W), wr(u, W), rd(u, W)}},
};

class FlashWrite : public FlashTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(FlashWrite, changesOnlyTheBytesAskedFor) {
    const WriteCase &c = GetParam();
    std::vector<uint8_t> data(c.length);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(~(i * 13));
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_write("dev_info", data.data(), c.offset, c.length), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<uint8_t> want = image_;
    std::copy(data.begin(), data.end(), want.begin() + base + c.offset);
    EXPECT_TRUE(image() == want) << "bytes outside the range changed, or the range is wrong";
    EXPECT_EQ(steps_as(c.steps), c.steps);
}

INSTANTIATE_TEST_SUITE_P(Blocks, FlashWrite, testing::ValuesIn(write_cases),
                         [](const testing::TestParamInfo<WriteCase> &i) {
                             std::string n = i.param.what;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// Old and new records that differ only in their last byte, of lengths
// that are whole words and units (16, 4096, 65536) and not, on NOR (64 KiB
// blocks, 8-byte words) and NAND (128 KiB blocks, 2 KiB pages): the write
// changes that byte and nothing else.
TEST_F(FlashTest, aRecordDifferingOnlyInItsLastByteIsWritten) {
    const struct {
        const char *what, *parts, *erasesize, *type;
        uint32_t block;
    } chips[] = {
        {"NOR", "before:64k,dev_info:256k,after:64k", "64k", nullptr, E},
        {"NAND", "before:128k,dev_info:512k,after:128k", "128k", "nand", 128 * 1024},
    };
    for (const auto &chip : chips) {
        for (uint32_t length : {13u, 16u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u}) {
            SCOPED_TRACE(std::string(chip.what) + ", a record of " + std::to_string(length));
            const uint32_t text_len = length - mtdtext::record_size(0);
            std::vector<uint8_t> rec(length);
            mtdtext::record_build(rec.data(), std::string(text_len, 't').c_str(), text_len);
            image_.resize(6 * chip.block);
            for (size_t i = 0; i < image_.size(); ++i)
                image_[i] = static_cast<uint8_t>(i * 7 + 3);
            std::copy(rec.begin(), rec.end(), image_.begin() + chip.block);
            image_[chip.block + length - 1] = 0x5a;
            start(chip.parts, chip.erasesize);
            if (chip.type) {
                setenv("MTDSIM_TYPE", chip.type, 1);
                setenv("MTDSIM_PAGE_SIZE", "2k", 1);
            }
            ASSERT_EQ(mtdsim_reset(), 0);
            testing::internal::CaptureStderr();
            EXPECT_EQ(flash_write("dev_info", rec.data(), 0, length),
                      static_cast<int32_t>(chip.block));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            std::vector<uint8_t> want = image_;
            want[chip.block + length - 1] = rec[length - 1];
            const std::vector<uint8_t> now = image();
            EXPECT_TRUE(now == want) << "last byte " << int(now[chip.block + length - 1])
                                     << ", want " << int(rec[length - 1]);
        }
    }
}

TEST_F(FlashTest, writeLongerThanThePartitionIsRefusedUntouched) {
    std::vector<uint8_t> data(S + 1, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_write("dev_info", data.data(), 0, S + 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too many bytes - 262145 > 262144 bytes\n");
    EXPECT_TRUE(image() == image_);
    EXPECT_TRUE(steps().empty());
}

// A record across blocks 0 and 1: the compare reads of both blocks and the
// merge read of block 1, the erase of block 0 that empties the record and
// the read-back of its first word, block 1, then block 0 without its first word, its first word
// with its first byte left erased, and the whole word.
TEST_F(FlashTest, writeFailuresLeaveTheOldOrAnEmptyRecord) {
    struct {
        const char *fault;
        const char *message;
        size_t steps;
        bool untouched; // nothing was changed; else the record reads empty
    } const failures[] = {
        {"read#2=EIO", "Reading from mtd failed\n", 2, true},
        {"read#3=short:100", "Reading from mtd failed\n", 3, true},
        {"erase#1=EIO", "Erasing mtd failed\n", 4, true},
        {"read#4=EIO", "Verifying mtd failed\n", 5, false},
        {"erase#2=EIO", "Erasing mtd failed\n", 6, false},
        {"write#1=EIO", "Writing to mtd failed\n", 7, false},
        {"write#1=short:1", "Writing to mtd failed\n", 7, false},
        {"read#5=EIO", "Verifying mtd failed\n", 8, false},
        {"write#2=short:100", "Writing to mtd failed\n", 9, false},
        {"read#6=short:100", "Verifying mtd failed\n", 10, false},
        {"write#3=EIO", "Writing to mtd failed\n", 11, false},
        {"read#7=EIO", "Verifying mtd failed\n", 12, false},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.fault);
        SetUp();
        setenv("MTDSIM_FAULTS", f.fault, 1);
        ASSERT_EQ(mtdsim_reset(), 0);
        std::vector<uint8_t> data(E + 13, 0x11);
        testing::internal::CaptureStderr();
        EXPECT_EQ(flash_write("dev_info", data.data(), 0, E + 13), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), f.message);
        EXPECT_EQ(steps().size(), f.steps);
        const std::vector<uint8_t> now = image();
        if (f.untouched)
            EXPECT_TRUE(now == image_);
        else
            EXPECT_EQ(record_payload_length(now.data() + base, 2 * E), 0u)
                << "the record does not read empty";
        EXPECT_TRUE(
            std::equal(image_.begin() + base + 2 * E, image_.end(), now.begin() + base + 2 * E));
        EXPECT_TRUE(std::equal(image_.begin(), image_.begin() + base, now.begin()));
    }
}

TEST_F(FlashTest, readCounts) {
    std::vector<uint8_t> buf(S + 1, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_read("dev_info", buf.data(), 0, 0), 0);
    EXPECT_EQ(flash_read("dev_info", buf.data(), 0, S), static_cast<int32_t>(S));
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + S, image_.begin() + base));
    // The size test ignores the offset; the device gives the shorter count.
    EXPECT_EQ(flash_read("dev_info", buf.data(), S - 10, 100), 10);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10, image_.begin() + base + S - 10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::fill(buf.begin(), buf.end(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_read("dev_info", buf.data(), 0, S + 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too many bytes - 262145 > 262144 bytes\n");
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(FlashTest, lookupByName) {
    EXPECT_EQ(mtd_size("dev_info"), S);
    EXPECT_EQ(mtd_size("before"), E);
    EXPECT_EQ(mtd_size("nowhere"), 0u);
    const int fd = mtd_open("after", O_RDONLY);
    EXPECT_GE(fd, 0);
    uint8_t b[4];
    EXPECT_EQ(read(fd, b, 4), 4);
    EXPECT_TRUE(std::equal(b, b + 4, image_.begin() + base + S));
    close(fd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mtd_open("nowhere", O_RDONLY), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open mtd device, No such device\n");
}

// A partition number of two digits names its node and its sysfs lock.
TEST_F(FlashTest, aPartitionNumberOfTwoDigits) {
    std::string parts;
    for (int i = 0; i < 12; ++i)
        parts += "p" + std::to_string(i) + ":64k,";
    parts += "dev_info:64k";
    image_.assign(13 * E, 0xff);
    start(parts.c_str(), "64k");
    ASSERT_EQ(mtdsim_reset(), 0);
    uint8_t b[4];
    EXPECT_EQ(flash_read("dev_info", b, 0, 4), 4);
    std::ifstream f(box_.path("ops.log"));
    std::vector<std::string> opens;
    for (std::string line; std::getline(f, line);)
        if (!line.compare(0, 5, "open "))
            opens.push_back(line);
    EXPECT_EQ(opens, (std::vector<std::string>{"open /dev/mtd12 O_RDONLY = ok",
                                               "open /sys/class/mtd/mtd12/dev O_RDONLY = ok"}));
}

// NAND: 2 KiB pages in 128 KiB blocks; the stand-in refuses anything but
// whole pages, and a page programmed twice between erases. dev_info is
// blocks 1 to 4 of the chip, so its pages are 64.. of the chip.
class NandTest : public FlashTest {
protected:
    static constexpr uint32_t B = 128 * 1024;
    static constexpr uint32_t P = 2048;
    static constexpr uint32_t first_page = B / P;

    void SetUp() override {
        image_.assign(B + 4 * B + B, 0xff);
        // Block 0 of dev_info holds data up to the middle of its page 10.
        for (uint32_t i = 0; i < 10 * P + 100; ++i)
            image_[B + i] = static_cast<uint8_t>(i * 7 + 3);
        start("before:128k,dev_info:512k,after:128k", "128k");
        setenv("MTDSIM_TYPE", "nand", 1);
        setenv("MTDSIM_PAGE_SIZE", "2k", 1);
    }
    void faults(const char *failed, const char *corrected = nullptr, const char *ops = nullptr) {
        if (failed)
            setenv("MTDSIM_ECC_FAILED", failed, 1);
        if (corrected)
            setenv("MTDSIM_ECC_CORRECTED", corrected, 1);
        if (ops)
            setenv("MTDSIM_FAULTS", ops, 1);
    }
    static std::string page(uint32_t n) { return std::to_string(first_page + n); }
    std::vector<uint8_t> text(uint32_t n) const {
        std::vector<uint8_t> data(n);
        for (uint32_t i = 0; i < n; ++i)
            data[i] = static_cast<uint8_t>('a' + i % 26);
        return data;
    }
};

TEST_F(NandTest, writesAreWholePagesUpToTheLastOneWithData) {
    ASSERT_EQ(mtdsim_reset(), 0);
    const std::vector<uint8_t> data = text(13);
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_write("dev_info", data.data(), 0, 13), static_cast<int32_t>(B));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<uint8_t> want = image_;
    std::copy(data.begin(), data.end(), want.begin() + B);
    EXPECT_TRUE(image() == want);
    // Pages 0 to 10 hold data, so 11 pages are programmed, in one write:
    // the record's page is compared first, the rest read for the merge;
    // after the erase the record's page reads back erased.
    const std::string ecc = "eccstats mtd1 = 0 corrected=0 failed=0";
    const std::vector<std::string> steps = {ecc,
                                            op("read", 0, P, P),
                                            ecc,
                                            ecc,
                                            op("read", P, B - P, B - P),
                                            ecc,
                                            op("erase", 0, B, 0),
                                            ecc,
                                            op("read", 0, P, P),
                                            ecc,
                                            op("write", 0, 11 * P, 11 * P),
                                            ecc,
                                            op("read", 0, 11 * P, 11 * P),
                                            ecc};
    EXPECT_EQ(this->steps_as(steps), steps);
}

TEST_F(NandTest, anUncorrectablePageInAMergedBlockStopsTheWriteBeforeTheErase) {
    // Page 20 of block 0: outside the record, but it would be written back.
    faults(("1," + page(20)).c_str());
    ASSERT_EQ(mtdsim_reset(), 0);
    const std::vector<uint8_t> data = text(13);
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_write("dev_info", data.data(), 0, 13), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Reading from mtd failed\n");
    EXPECT_TRUE(image() == image_);
    for (const std::string &step : this->steps())
        EXPECT_NE(step.compare(0, 6, "erase "), 0) << step;
}

TEST_F(NandTest, anUncorrectablePageInAReplacedBlockIsRewrittenThenCaughtByTheReadBack) {
    // The stand-in's bad page stays bad after the erase, like a worn page.
    faults(page(3).c_str());
    ASSERT_EQ(mtdsim_reset(), 0);
    const std::vector<uint8_t> data = text(B);
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_write("dev_info", data.data(), 0, B), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Verifying mtd failed\n");
    std::vector<uint8_t> want = image_;
    std::copy(data.begin(), data.end(), want.begin() + B);
    EXPECT_TRUE(image() == want) << "the block was not erased and programmed";
}

TEST_F(NandTest, readsTellUncorrectableErrorsInTheirOwnRangeOnly) {
    faults(page(5).c_str(), page(1).c_str());
    ASSERT_EQ(mtdsim_reset(), 0);
    std::vector<uint8_t> buf(4 * B);
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_read("dev_info", buf.data(), 0, 4 * B), flash_read_ecc_failed);
    // Pages 0 to 4: page 1's corrected flips are no failure.
    EXPECT_EQ(flash_read("dev_info", buf.data(), 0, 5 * P), static_cast<int32_t>(5 * P));
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 5 * P, image_.begin() + B));
    EXPECT_EQ(flash_read("dev_info", buf.data(), 5 * P - 1, 2), flash_read_ecc_failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(NandTest, aDriverWithoutEccCountersReadsAsBefore) {
    faults(page(5).c_str(), nullptr, "eccstats#1=ENOTTY");
    ASSERT_EQ(mtdsim_reset(), 0);
    std::vector<uint8_t> buf(4 * B);
    EXPECT_EQ(flash_read("dev_info", buf.data(), 0, 4 * B), static_cast<int32_t>(4 * B));
}

} // namespace
