// The stand-in's own behaviour. This executable links libmtdsim.so, so
// its open/read/ioctl/... calls below go through the stand-in exactly as a
// preloaded program's would; mtdsim_reset() applies the environment.
#include <fcntl.h>
#include <limits.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mtdsim.h"

namespace {

// SetUp, TearDown and start() unset exactly these names. A variable that a test sets but that is
// absent here would stay in the environment of the process, reach the next test's mtdsim_reset(),
// and be inherited by the commands launch() starts.
const char *const kVars[] = {"MTDSIM_IMAGE",      "MTDSIM_PARTS",      "MTDSIM_ERASESIZE",
                             "MTDSIM_STRICT",     "MTDSIM_NODES",      "MTDSIM_PROC",
                             "MTDSIM_FAULTS",     "MTDSIM_CUT",        "MTDSIM_LOG",
                             "MTDSIM_TYPE",       "MTDSIM_PAGE_SIZE",  "MTDSIM_OOB_SIZE",
                             "MTDSIM_BAD_BLOCKS", "MTDSIM_ECC_FAILED", "MTDSIM_ECC_CORRECTED",
                             "MTDSIM_PROTECT",    "MTDSIM_SYSFS"};

const uint32_t kBlock = 64 * 1024;
// mtd0 boot (ro) at 0, mtd1 dev_info at 64k, mtd2 cfg (two blocks) at 128k.
const char kTable[] = "boot:64k:ro,dev_info:64k,cfg:128k";
// Image offsets that follow from the sizes in kTable: 65536 and 131072. The whole image is four
// blocks, block 0 for boot, 1 for dev_info, 2 and 3 for cfg. Settings such as MTDSIM_BAD_BLOCKS
// count these image blocks, while ioctl and lseek offsets start at the partition.
const off_t kDevInfo = kBlock, kCfg = 2 * kBlock;

// A file that does not exist gives an empty string, not an error, so a log nobody has written to
// yet simply has no lines. Binary mode and the stream copy keep NUL bytes.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The newline is dropped and a last line without one still counts, so "a\nb" and "a\nb\n" both
// give two entries.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Result of a call as the log would show it: the value, or the errno name.
std::string res(long r) {
    // errno is looked at only for a negative result, so a stale value does no harm after a
    // success. The call under test has to be the argument itself, or the last call before, because
    // other library calls may change errno.
    if (r >= 0)
        return std::to_string(r);
    // The names are spelled as the operation log spells them. Table-driven tests use one expected
    // string both for this result and for the end of the log line.
    switch (errno) {
    case EPERM:
        return "EPERM";
    case ENOENT:
        return "ENOENT";
    case EIO:
        return "EIO";
    case EBADF:
        return "EBADF";
    case ENOMEM:
        return "ENOMEM";
    case EACCES:
        return "EACCES";
    case EBUSY:
        return "EBUSY";
    case EINVAL:
        return "EINVAL";
    case ENOTTY:
        return "ENOTTY";
    case EINTR:
        return "EINTR";
    case EWOULDBLOCK:
        return "EWOULDBLOCK";
    case ENOLCK:
        return "ENOLCK";
    case ENOSPC:
        return "ENOSPC";
    case EOPNOTSUPP:
        return "EOPNOTSUPP";
    // An errno without a name here fails the comparison with its number visible in the test
    // output. Add a case when a test starts to expect a new one.
    default:
        return "errno " + std::to_string(errno);
    }
}

class Sim : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/mtdsim-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        image_ = dir_ + "/flash.img";
        log_ = dir_ + "/ops.log";
        // Tests that only use launch() never call start(), and the launcher inherits this
        // environment, so settings exported by the calling shell have to go here.
        for (const char *v : kVars)
            unsetenv(v);
    }

    void TearDown() override {
        for (const char *v : kVars)
            unsetenv(v);
        // Runs after the variables are gone and before the directory is removed: the reset closes
        // the descriptors a test left open and drops the configuration that names files in that
        // directory.
        mtdsim_reset();
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Points the stand-in at a fresh configuration; `extra` holds further
    // NAME=value settings, and no earlier ones stay.
    int start(const char *table = kTable,
              std::vector<std::pair<const char *, std::string>> extra = {}) {
        // Clearing first means a setting from an earlier start() in the same test, for instance a
        // fault list or a power cut, can not leak into this one.
        for (const char *v : kVars)
            unsetenv(v);
        setenv("MTDSIM_IMAGE", image_.c_str(), 1);
        setenv("MTDSIM_PARTS", table, 1);
        setenv("MTDSIM_LOG", log_.c_str(), 1);
        // Set last and with overwrite on, so an extra entry also replaces the three defaults
        // above. The bad configuration test relies on this: its MTDSIM_PARTS value "x:" takes the
        // place of the table argument.
        for (auto &kv : extra)
            setenv(kv.first, kv.second.c_str(), 1);
        return mtdsim_reset();
    }

    // Reads the file afresh on every call, so two calls in one expression can see different logs
    // if an operation lies between them. Pairs such as log().end()[-2] work on the temporary of
    // that one call.
    std::vector<std::string> log() const { return lines_of(slurp(log_)); }
    // The child pid died of the power cut: SIGKILL, the log ending in
    // "cut" after last_line ("" for none).
    void expect_cut(pid_t pid, const std::string &last_line) const {
        // The ASSERT macros only return from this function, so a caller that goes on with more
        // cases must check HasFatalFailure() itself.
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        std::vector<std::string> lines = log();
        // Guards back() below, which is undefined on an empty vector.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "cut");
        // With a cut before the first operation the log is just "cut", and the missing line in
        // front of it compares as "".
        EXPECT_EQ(lines.size() >= 2 ? lines.end()[-2] : "", last_line);
    }

    std::string image_at(off_t off, size_t n) const { return slurp(image_).substr(off, n); }

    // Puts bytes in the image without the programming rules, and without a mark in IMAGE.pages, so
    // on chips with pages such data looks as if it was written elsewhere. There is no O_CREAT:
    // start() must have made the image first. An empty string is fine, since pwrite then returns
    // the 0 that is expected.
    void fill_image(off_t off, const std::string &bytes) {
        int fd = ::open(image_.c_str(), O_WRONLY); // not under /dev/mtd: passes through
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    // start and length are relative to the partition. The result is 0, or -1 with errno set, ready
    // for res().
    static long erase(int fd, uint32_t start, uint32_t length) {
        erase_info_user ei = {start, length};
        return ioctl(fd, MEMERASE, &ei);
    }

    std::string dir_, image_, log_;
};

// --- /proc/mtd --------------------------------------------------------------

TEST_F(Sim, ProcMtdHasTheKernelFormatThroughStdioAndOpen) {
    // Covers three ways to give a size, and a name with spaces. The table prints them as eight hex
    // digits: 64k and 0x10000 both become 00010000, 1M is 1048576 and becomes 00100000. The ro
    // mark leaves no trace in the listing.
    ASSERT_EQ(start("boot:64k:ro,dev_info:0x10000,mtdram test device:1M"), 0);
    const std::string want = "dev:    size   erasesize  name\n"
                             "mtd0: 00010000 00010000 \"boot\"\n"
                             "mtd1: 00010000 00010000 \"dev_info\"\n"
                             "mtd2: 00100000 00010000 \"mtdram test device\"\n";

    FILE *f = fopen("/proc/mtd", "r");
    ASSERT_NE(f, nullptr);
    std::string got;
    char line[256];
    while (fgets(line, sizeof line, f))
        got += line;
    EXPECT_EQ(fclose(f), 0);
    EXPECT_EQ(got, want);

    int fd = open("/proc/mtd", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), want);

    EXPECT_EQ(log(), (std::vector<std::string>{"proc = ok", "proc = ok"}));
}

TEST_F(Sim, ProcMtdAbsentOrServedFromAFile) {
    ASSERT_EQ(start(kTable, {{"MTDSIM_PROC", "none"}}), 0);
    // Cleared so that the ENOENT checked two lines on can only come from this fopen.
    errno = 0;
    EXPECT_EQ(fopen("/proc/mtd", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(res(open("/proc/mtd", O_RDONLY)), "ENOENT");
    EXPECT_EQ(log(), (std::vector<std::string>{"proc = ENOENT", "proc = ENOENT"}));

    // Hostile content comes back byte for byte; the devices still follow
    // MTDSIM_PARTS.
    const std::string hostile = std::string("mtd9: zz \"dev_info\0x", 20) + "\nno newline";
    // The length 20 in the string above counts the NUL and the x behind it; without it the
    // constructor would stop at the NUL and the test would lose its point.
    std::string table = dir_ + "/table";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // start() can read the file.
    std::ofstream(table, std::ios::binary) << hostile;
    ASSERT_EQ(start(kTable, {{"MTDSIM_PROC", "file:" + table}}), 0);
    FILE *f = fopen("/proc/mtd", "r");
    ASSERT_NE(f, nullptr);
    std::string got;
    // Character by character because of the NUL in the content: appending an fgets buffer as a C
    // string would lose what follows it.
    for (int c; (c = getc(f)) != EOF;)
        got += static_cast<char>(c);
    fclose(f);
    EXPECT_EQ(got, hostile);
    int fd = open("/dev/mtd1", O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
}

// --- device nodes -----------------------------------------------------------

TEST_F(Sim, NodeStylesAndForeignPaths) {
    struct Case {
        const char *nodes;
        const char *path;
        const char *want;
    } cases[] = {
        {"dev", "/dev/mtd1", "ok"},          {"dev", "/dev/mtd/1", "ENOENT"},
        {"sub", "/dev/mtd/1", "ok"},         {"sub", "/dev/mtd1", "ENOENT"},
        {"both", "/dev/mtd1", "ok"},         {"both", "/dev/mtd/1", "ok"},
        {"both", "/dev/mtd3", "ENOENT"},     {"both", "/dev/mtd/3", "ENOENT"},
        {"dev", "/dev/mtd01", "ENOENT"},     {"dev", "/dev/mtd1ro", "ENOENT"},
        {"dev", "/dev/mtdblock1", "ENOENT"}, {"dev", "/dev/mtd", "ENOENT"},
        {"both", "/dev/mtd/", "ENOENT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.nodes) + " " + c.path);
        // Removed for every case so that entry 0 of the log is this case's open. The next logged
        // operation creates the file again.
        unlink(log_.c_str());
        ASSERT_EQ(start(kTable, {{"MTDSIM_NODES", c.nodes}}), 0);
        int fd = open(c.path, O_RDONLY);
        // The expected text serves twice, here for the result and below as the end of the log
        // line, where a successful open is written as "ok" and not as a descriptor number.
        EXPECT_EQ(fd >= 0 ? "ok" : res(fd), c.want);
        if (fd >= 0)
            close(fd);
        // Every attempt is logged, failed or not.
        EXPECT_EQ(log().at(0), std::string("open ") + c.path + " O_RDONLY = " + c.want);
    }
}

TEST_F(Sim, ReadOnlyPartitionRefusesWritableOpens) {
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(res(open("/dev/mtd0", O_RDWR)), "EACCES");
    EXPECT_EQ(res(open("/dev/mtd0", O_WRONLY | O_SYNC)), "EACCES");
    // O_CLOEXEC does not show in the log: the flag text has only the access mode and O_SYNC.
    int fd = open("/dev/mtd0", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "open /dev/mtd0 O_RDWR = EACCES",
                         "open /dev/mtd0 O_WRONLY|O_SYNC = EACCES",
                         "open /dev/mtd0 O_RDONLY = ok",
                         "close mtd0 = 0",
                     }));
}

TEST_F(Sim, DescriptorsAreUniqueWithTheirOwnPosition) {
    ASSERT_EQ(start(), 0);
    int a = open("/dev/mtd1", O_RDWR);
    int b = open("/dev/mtd1", O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    ASSERT_EQ(write(a, "\x12\x34", 2), 2);
    char c = 0;
    // A value that nothing here would set, used as a marker: if the read changed errno although it
    // succeeded, the check below sees it.
    errno = EDOM;
    ASSERT_EQ(read(b, &c, 1), 1); // b still at 0
    // The write moved a to 2. With one position shared per partition, b would read the third byte,
    // 0xFF, instead of 0x12.
    EXPECT_EQ(c, '\x12');
    EXPECT_EQ(errno, EDOM); // success leaves errno alone, as libc does
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(close(b), 0);
    // Closed for real: the numbers are free again.
    EXPECT_EQ(res(fcntl(a, F_GETFD)), "EBADF");
}

TEST_F(Sim, GetInfoDescribesNorPartitions) {
    ASSERT_EQ(start(kTable, {{"MTDSIM_ERASESIZE", "0x10000"}}), 0);
    struct Case {
        const char *path;
        // A read-only partition loses MTD_WRITEABLE but keeps MTD_BIT_WRITEABLE, which describes
        // the chip and not the permission.
        uint32_t flags, size;
    } cases[] = {{"/dev/mtd0", MTD_BIT_WRITEABLE, kBlock},
                 {"/dev/mtd2", MTD_WRITEABLE | MTD_BIT_WRITEABLE, 2 * kBlock}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int fd = open(c.path, O_RDONLY);
        ASSERT_GE(fd, 0);
        mtd_info_user info;
        // Filled with a pattern so that a field the ioctl leaves unset shows up as 0xA5A5A5A5
        // rather than passing by luck, above all oobsize, which should be 0.
        memset(&info, 0xA5, sizeof info);
        ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
        EXPECT_EQ(info.type, MTD_NORFLASH);
        EXPECT_EQ(info.flags, c.flags);
        EXPECT_EQ(info.size, c.size);
        EXPECT_EQ(info.erasesize, kBlock);
        EXPECT_EQ(info.writesize, 1u);
        EXPECT_EQ(info.oobsize, 0u);
        close(fd);
    }
}

// --- NOR image semantics ----------------------------------------------------

TEST_F(Sim, ImageIsCreatedErasedOrPaddedKeepingItsContents) {
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(slurp(image_), std::string(4 * kBlock, '\xff'));

    // A shorter image with data keeps it and grows with erased bytes.
    std::ofstream(image_, std::ios::binary | std::ios::trunc) << "DATA";
    // The four bytes of "DATA" stay, and the image grows back to 262144 bytes, the sum of the
    // partitions.
    ASSERT_EQ(start(), 0);
    std::string img = slurp(image_);
    EXPECT_EQ(img.size(), 4u * kBlock);
    EXPECT_EQ(img.substr(0, 4), "DATA");
    EXPECT_EQ(img.find_first_not_of('\xff', 4), std::string::npos);
}

TEST_F(Sim, ProgrammingOnlyClearsBitsAndLandsAtThePartitionOffset) {
    ASSERT_EQ(start(), 0);
    int fd = open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    // Two writes to the same two bytes without an erase: 0xF0 and 0x3C leave 0x30, 0xFF and 0x0F
    // leave 0x0F. The third byte read below was never written and stays 0xFF.
    ASSERT_EQ(write(fd, "\xF0\xFF", 2), 2);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(write(fd, "\x3C\x0F", 2), 2);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    char got[3] = {};
    ASSERT_EQ(read(fd, got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "\x30\x0F\xFF");
    close(fd);
    // In the file at dev_info's offset, boot untouched, and persistent
    // across a new configuration (a new process).
    EXPECT_EQ(image_at(kDevInfo, 2), "\x30\x0F");
    // The write was at offset 0 of dev_info. Without the partition offset it would have landed
    // here, in boot.
    EXPECT_EQ(image_at(0, kBlock), std::string(kBlock, '\xff'));
    ASSERT_EQ(start(), 0);
    fd = open("/dev/mtd1", O_RDONLY);
    ASSERT_EQ(read(fd, got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "\x30\x0F");
    close(fd);
}

TEST_F(Sim, StrictModeRefusesSettingBitsAndWritesNothing) {
    ASSERT_EQ(start(kTable, {{"MTDSIM_STRICT", "1"}}), 0);
    fill_image(kDevInfo, "\x0F\xF0");
    int fd = open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    // The first byte alone would be fine (it only clears bits); the second
    // needs 0 -> 1.
    EXPECT_EQ(res(write(fd, "\x05\xFF", 2)), "EIO");
    // Both bytes are unchanged, so the check covers the whole write before the first byte is
    // stored. 0xF0 to 0xFF would have to set the low four bits.
    EXPECT_EQ(image_at(kDevInfo, 2), "\x0F\xF0");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0); // the failed write did not move
    // Lands on the same two bytes because the position is still 0. It passes since 0x0F to 0x05
    // and 0xF0 to 0x10 only clear bits.
    EXPECT_EQ(write(fd, "\x05\x10", 2), 2);
    EXPECT_EQ(image_at(kDevInfo, 2), "\x05\x10");
    close(fd);
}

TEST_F(Sim, EraseSetsWholeBlocksToFF) {
    ASSERT_EQ(start(), 0);
    fill_image(kCfg, std::string(2 * kBlock, '\0'));
    int fd = open("/dev/mtd2", O_WRONLY); // erasing needs write access only
    ASSERT_GE(fd, 0);
    // The second block of cfg, at 192k in the image. The zeros in the first block are there to
    // show an erase that starts too early.
    EXPECT_EQ(erase(fd, kBlock, kBlock), 0);
    close(fd);
    EXPECT_EQ(image_at(kCfg, kBlock), std::string(kBlock, '\0'));
    EXPECT_EQ(image_at(kCfg + kBlock, kBlock), std::string(kBlock, '\xff'));
    EXPECT_EQ(image_at(kDevInfo, kBlock), std::string(kBlock, '\xff'));
}

TEST_F(Sim, EraseArgumentChecks) {
    ASSERT_EQ(start(), 0);
    struct Case {
        int flags;
        uint32_t start, length;
        const char *want;
    } cases[] = {
        {O_RDWR, 0, 2 * kBlock, "0"},
        {O_RDWR, 0, 0, "0"},                       // nothing to do
        {O_RDWR, 1, kBlock, "EINVAL"},             // unaligned start
        {O_RDWR, 0, 100, "EINVAL"},                // unaligned length
        {O_RDWR, kBlock, 2 * kBlock, "EINVAL"},    // runs past the end
        {O_RDWR, 2 * kBlock, kBlock, "EINVAL"},    // starts at the end
        {O_RDWR, 0xFFFF0000u, 0x20000u, "EINVAL"}, // wraps in 32 bits
        {O_RDONLY, 0, kBlock, "EPERM"},
        {O_RDONLY, 1, 3 * kBlock, "EPERM"}, // permission before range and alignment
    };
    // The wrapping case adds up to 0x100010000. In 32 bits that is 0x10000, which lies inside the
    // 128k partition, so a range check done in 32 bits would accept it.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.length));
        int fd = open("/dev/mtd2", c.flags);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(res(erase(fd, c.start, c.length)), c.want);
        close(fd);
    }
    // Refused erases are logged too, with offset and length in decimal as the caller gave them.
    auto lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "erase mtd2 0 131072 = 0"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "erase mtd2 1 196608 = EPERM"), lines.end());
}

TEST_F(Sim, ReadAndWriteStopAtThePartitionEnd) {
    ASSERT_EQ(start(), 0);
    int fd = open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[16];
    // Position 65534 leaves room for two bytes, so "ABCD" is cut to "AB". The four bytes compared
    // below are the last two of dev_info and the first two of cfg.
    ASSERT_EQ(lseek(fd, kBlock - 2, SEEK_SET), kBlock - 2);
    EXPECT_EQ(write(fd, "ABCD", 4), 2); // short, and cfg's first bytes stay erased
    EXPECT_EQ(image_at(kDevInfo + kBlock - 2, 4), "AB\xff\xff");
    EXPECT_EQ(res(write(fd, "X", 1)), "ENOSPC");
    // At the end of the partition even an empty write gives ENOSPC, so the position is checked
    // before the length.
    EXPECT_EQ(res(write(fd, "", 0)), "ENOSPC");
    ASSERT_EQ(lseek(fd, -4, SEEK_END), kBlock - 4);
    EXPECT_EQ(read(fd, buf, sizeof buf), 4);
    // The literal is split because a hex escape takes every hex digit that follows: "\xffAB" would
    // be read as a single escape.
    EXPECT_EQ(std::string(buf, 4), "\xff\xff"
                                   "AB");
    // Reading at the end is an ordinary end of file, unlike writing there.
    EXPECT_EQ(read(fd, buf, sizeof buf), 0);
    close(fd);

    // Access modes: the kernel's EBADF.
    fd = open("/dev/mtd1", O_RDONLY);
    EXPECT_EQ(res(write(fd, "x", 1)), "EBADF");
    close(fd);
    fd = open("/dev/mtd1", O_WRONLY);
    EXPECT_EQ(res(read(fd, buf, 1)), "EBADF");
    close(fd);
}

TEST_F(Sim, SeekStaysWithinThePartition) {
    ASSERT_EQ(start(), 0);
    int fd = open("/dev/mtd1", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
    struct Case {
        off_t off;
        int whence;
        const char *want;
    } cases[] = {
        {0, SEEK_SET, "0"},
        {kBlock, SEEK_SET, "65536"},
        {kBlock + 1, SEEK_SET, "EINVAL"},
        {-1, SEEK_SET, "EINVAL"},
        {0, SEEK_END, "65536"},
        {-4, SEEK_END, "65532"},
        {1, SEEK_END, "EINVAL"},
        {-kBlock - 1, SEEK_END, "EINVAL"},
        {7, 99, "EINVAL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.off) + " whence " + std::to_string(c.whence));
        // Back to 100 before each case, so a refused seek can be told from one that moved. The
        // check after EINVAL uses lseek64, which must share the position with lseek.
        ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
        EXPECT_EQ(res(lseek(fd, c.off, c.whence)), c.want);
        if (std::string(c.want) == "EINVAL")
            EXPECT_EQ(lseek64(fd, 0, SEEK_CUR), 100);
    }
    // The last case was refused, so the position is still 100 and the step back gives 60. The log
    // line has the offset as passed, -40, then the resulting position.
    EXPECT_EQ(lseek(fd, -40, SEEK_CUR), 60);
    close(fd);
    EXPECT_EQ(log().back(), "close mtd1 = 0");
    EXPECT_EQ(log().end()[-2], "seek mtd1 -40 = 60");
}

// --- faults and the operation log -------------------------------------------

TEST_F(Sim, FaultsHitTheNthOperationOfTheirKindAndAreLogged) {
    // Each kind has its own counter from 1, and refused attempts count as well. A fault is an
    // errno by name or number, or for read and write a shortened count. The whole log is compared
    // at the end, so adding or removing an operation shifts the numbers and the expected lines
    // together.
    ASSERT_EQ(start(kTable, {{"MTDSIM_NODES", "dev"},
                             {"MTDSIM_FAULTS",
                              "proc#1=ENOMEM,open#2=EACCES,getinfo#1=28,erase#1=EBUSY,"
                              "write#1=short:3,seek#1=EIO,read#2=EIO,read#3=short:0,close#1=EIO"}}),
              0);
    errno = 0;
    EXPECT_EQ(fopen("/proc/mtd", "r"), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    // The second open of the table, so no fault applies. It also covers the separate 64-bit entry
    // point of fopen.
    FILE *f = fopen64("/proc/mtd", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);

    EXPECT_EQ(res(open("/dev/mtd/1", O_RDWR)), "ENOENT");         // open#1: counted too
    EXPECT_EQ(res(open("/dev/mtd1", O_RDWR | O_SYNC)), "EACCES"); // open#2: injected
    int fd = open("/dev/mtd1", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);

    mtd_info_user info;
    EXPECT_EQ(res(ioctl(fd, MEMGETINFO, &info)), "ENOSPC");
    EXPECT_EQ(ioctl(fd, MEMGETINFO, &info), 0);

    // Zeros, so that an erase which took effect in spite of its injected error would be visible as
    // 0xFF.
    fill_image(kDevInfo, std::string(8, '\0'));
    EXPECT_EQ(res(erase(fd, 0, kBlock)), "EBUSY");
    EXPECT_EQ(image_at(kDevInfo, 8), std::string(8, '\0')); // without effect
    EXPECT_EQ(erase(fd, 0, kBlock), 0);

    // A short write really stores its part: three bytes reach the flash and the position moves to
    // 3, where the first read below starts.
    EXPECT_EQ(write(fd, "12345678", 8), 3);
    EXPECT_EQ(image_at(kDevInfo, 4), "123\xff");

    EXPECT_EQ(res(lseek(fd, 0, SEEK_SET)), "EIO");
    char buf[8];
    EXPECT_EQ(read(fd, buf, 2), 2); // read#1, from 3: the failed seek did not move
    EXPECT_EQ(std::string(buf, 2), "\xff\xff");
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(res(read(fd, buf, 8)), "EIO");
    // read#3 gives 0 bytes although data is there. It looks like an end of file and leaves the
    // position at 0 for the next read.
    EXPECT_EQ(read(fd, buf, 8), 0); // short:0
    EXPECT_EQ(read(fd, buf, 3), 3); // position still 0
    EXPECT_EQ(std::string(buf, 3), "123");

    int regions = 0;
    EXPECT_EQ(res(ioctl(fd, MEMGETREGIONCOUNT, &regions)), "ENOTTY");

    EXPECT_EQ(res(close(fd)), "EIO");
    // The descriptor is gone although close reported EIO, so a program that retries the close
    // would get EBADF.
    EXPECT_EQ(res(fcntl(fd, F_GETFD)), "EBADF"); // released all the same

    char req[32];
    // Made from the macro at run time because ioctl request numbers differ between architectures.
    snprintf(req, sizeof req, "ioctl mtd1 0x%x = ENOTTY", static_cast<unsigned>(MEMGETREGIONCOUNT));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "proc = ENOMEM",
                         "proc = ok",
                         "open /dev/mtd/1 O_RDWR = ENOENT",
                         "open /dev/mtd1 O_RDWR|O_SYNC = EACCES",
                         "open /dev/mtd1 O_RDWR|O_SYNC = ok",
                         "getinfo mtd1 = ENOSPC",
                         "getinfo mtd1 = 0",
                         "erase mtd1 0 65536 = EBUSY",
                         "erase mtd1 0 65536 = 0",
                         "write mtd1 0 8 = 3",
                         "seek mtd1 0 = EIO",
                         "read mtd1 3 2 = 2",
                         "seek mtd1 0 = 0",
                         "read mtd1 0 8 = EIO",
                         "read mtd1 0 8 = 0",
                         "read mtd1 0 3 = 3",
                         req,
                         "close mtd1 = EIO",
                     }));
}

TEST_F(Sim, PowerCutKillsTheProcessBeforeOrAfterTheNthOperation) {
    // proc(1) open(2) erase(3) write(4) close(5); dev_info starts as zeros.
    struct Case {
        const char *cut;
        const char *last_line; // the log line before "cut", or "" for none
        std::string data;      // dev_info's first bytes afterwards
    } cases[] = {
        {"1:before", "", std::string(4, '\0')},
        {"3:before", "open /dev/mtd1 O_RDWR = ok", std::string(4, '\0')},
        {"3:after", "erase mtd1 0 65536 = 0", "\xff\xff\xff\xff"},
        {"4:before", "erase mtd1 0 65536 = 0", "\xff\xff\xff\xff"},
        {"4:after", "write mtd1 0 4 = 4", "DATA"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cut);
        unlink(log_.c_str());
        ASSERT_EQ(start(kTable, {{"MTDSIM_CUT", c.cut}}), 0);
        // Goes straight to the file and is not a counted operation. Anything counted between
        // start() and fork() would shift the numbers, since the child continues from the parent's
        // counters.
        fill_image(kDevInfo, std::string(4, '\0'));
        // Text still buffered by stdio would exist in both processes after the fork and could be
        // printed twice.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FILE *f = fopen("/proc/mtd", "r");
            int fd = open("/dev/mtd1", O_RDWR);
            erase(fd, 0, kBlock);
            ssize_t w = write(fd, "DATA", 4);
            close(fd);
            // Reached only if the cut did not happen. The normal exit then fails the signal check
            // in expect_cut.
            _exit(f && w == 4 ? 0 : 1);
        }
        expect_cut(pid, c.last_line);
        // A fatal failure inside the helper does not end this test by itself, and the image check
        // would make no sense after it.
        if (HasFatalFailure())
            return;
        EXPECT_EQ(image_at(kDevInfo, 4), c.data);
    }
}

// --- configuration ----------------------------------------------------------

TEST_F(Sim, BadConfigurationIsRefusedAndLeavesTheStandInOff) {
    struct Case {
        const char *var;
        const char *value;
    } cases[] = {
        {"MTDSIM_PARTS", "x:"},
        {"MTDSIM_PARTS", "x"},
        {"MTDSIM_PARTS", ":64k"},
        {"MTDSIM_PARTS", "a:64k,"},
        {"MTDSIM_PARTS", "a:63k"},
        {"MTDSIM_PARTS", "a:0"},
        {"MTDSIM_PARTS", "a:64k:rw"},
        {"MTDSIM_PARTS", "a\"b:64k"},
        {"MTDSIM_PARTS", "a:64k:ro:x"},
        {"MTDSIM_PARTS", "a:0x"},
        {"MTDSIM_PARTS", "a:64kk"},
        {"MTDSIM_PARTS", "a:4096M"},
        {"MTDSIM_ERASESIZE", "3000"},
        {"MTDSIM_ERASESIZE", "0"},
        {"MTDSIM_ERASESIZE", "128k"}, // 64k partitions are not a multiple
        {"MTDSIM_STRICT", "yes"},
        {"MTDSIM_NODES", "dir"},
        {"MTDSIM_PROC", "file:"},
        {"MTDSIM_PROC", "off"},
        {"MTDSIM_FAULTS", "read#0=EIO"},
        {"MTDSIM_FAULTS", "read#1=EFOO"},
        {"MTDSIM_FAULTS", "open#1=short:2"},
        {"MTDSIM_FAULTS", "frob#1=EIO"},
        {"MTDSIM_FAULTS", "read1=EIO"},
        {"MTDSIM_FAULTS", "read#1=0"},
        {"MTDSIM_FAULTS", "read#1=EIO,read#1=EPERM"},
        {"MTDSIM_CUT", "0:before"},
        {"MTDSIM_CUT", "3:during"},
        {"MTDSIM_CUT", "3:partial:"},
        {"MTDSIM_CUT", "3:partial:-1"},
        {"MTDSIM_SYSFS", "off"},
        {"MTDSIM_TYPE", "NOR"},
        {"MTDSIM_CUT", "3"},
    };
    // In each case the value overrides a configuration that is valid without it. Some sit right at
    // a limit: 4096M is 2^32 bytes, one more than a 32-bit size can hold, and 63k is not a
    // multiple of the 64k erase size.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        unsetenv("MTDSIM_ERASESIZE");
        EXPECT_EQ(start("a:64k,b:64k", {{c.var, c.value}}), -1);
        // Off: the path goes to the real file system, and nothing is logged.
        int fd = open("/dev/mtd0", O_RDONLY);
        EXPECT_LT(fd, 0);
        if (fd >= 0)
            close(fd);
        EXPECT_TRUE(log().empty());
        unsetenv(c.var);
    }
    // Accepted spellings, for contrast.
    EXPECT_EQ(start("a:0x10000,b:128K,c:1m,d:65536"), 0);
    EXPECT_EQ(
        start("", {{"MTDSIM_FAULTS", "read#1=5,write#2=short:0x10"}, {"MTDSIM_CUT", "9:after"}}),
        0);
    FILE *f = fopen("/proc/mtd", "r");
    ASSERT_NE(f, nullptr);
    char line[128] = {};
    EXPECT_NE(fgets(line, sizeof line, f), nullptr);
    // Read into the second half of the buffer so that the header in the first half is not
    // disturbed. With an empty table the file ends after the header.
    EXPECT_EQ(fgets(line + 64, 64, f), nullptr); // no partitions: header only
    fclose(f);
}

// --- the launcher -------------------------------------------------------------

struct Launched {
    // The raw value from waitpid. The -1 stays if nothing was started, and the wait macros take it
    // neither as an exit nor as a signal, so the checks on it fail.
    int status = -1;
    std::string out, err;
};

// Runs the launcher with these arguments in a child, collects its standard output and error
// separately, and waits for it. A non-empty cwd is entered before the exec, so a relative launcher
// path would then be looked up from there.
Launched launch(const std::vector<std::string> &args, const std::string &cwd = "") {
    int out[2], err[2];
    Launched r;
    if (pipe(out) || pipe(err))
        return r;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(99);
        std::vector<char *> argv{const_cast<char *>(MTDSIM_LAUNCHER)};
        // Only pointers are stored. The strings belong to args, which the child's copy of memory
        // keeps alive until execv.
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // 98 and 99 mark a failed exec or chdir, so that neither is mistaken for the status 2 the
        // launcher gives for bad arguments.
        _exit(98);
    }
    // The parent's copies of the write ends have to go, or the reads below would never see the end
    // of the file once the child is done.
    close(out[1]);
    close(err[1]);
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        r.out.append(buf, n);
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        r.err.append(buf, n);
    close(out[0]);
    close(err[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

TEST_F(Sim, LauncherRunsACommandOnTheStandInPlatform) {
    Launched r = launch(
        {"--flash", image_, "--parts", "boot:64k:ro,dev_info:64k", "--", "cat", "/proc/mtd"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "dev:    size   erasesize  name\n"
                     "mtd0: 00010000 00010000 \"boot\"\n"
                     "mtd1: 00010000 00010000 \"dev_info\"\n");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    // The launcher sizes the image by the partitions given: two of 64k make 128k. The next call
    // uses a smaller table on the same, larger image.
    EXPECT_EQ(slurp(image_).size(), 2u * kBlock);

    r = launch({"--flash", image_, "--parts", "a:64k", "--", "sh", "-c", "exit 7"});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 7);
}

TEST_F(Sim, LauncherCountsPerProcessThroughAShellAndResolvesRelativePaths) {
    // The log path is relative to where the launcher starts, not where the
    // command goes.
    Launched r = launch({"--flash", "flash.img", "--parts", "dev_info:64k", "--log", "rel.log",
                         "--fault", "proc#2=EIO", "--", "sh", "-c",
                         "cd / && cat /proc/mtd /proc/mtd >/dev/null; cat /proc/mtd >/dev/null"},
                        dir_);
    EXPECT_TRUE(WIFEXITED(r.status)) << r.err;
    // The first cat opens the table twice, and its second open gets the fault. The cat after the
    // semicolon is a new process that counts from 1 again, so its open succeeds. Faults are
    // numbered per process and not per launcher run.
    EXPECT_EQ(lines_of(slurp(dir_ + "/rel.log")),
              (std::vector<std::string>{"proc = ok", "proc = EIO", "proc = ok"}));
    // Only the output of the cat commands is thrown away, so the message of the first one arrives
    // here. The exit status is that of the last cat, which worked.
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
}

TEST_F(Sim, LauncherPowerCutKillsTheCommandItself) {
    Launched r = launch({"--flash", image_, "--parts", "a:64k", "--log", log_, "--cut", "1:after",
                         "--", "cat", "/proc/mtd"});
    // The pid waited for is the launcher's, so a caller sees the signal itself and not an exit
    // status made up by a process in between.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
    EXPECT_EQ(log(), (std::vector<std::string>{"proc = ok", "cut"}));
}

TEST_F(Sim, LauncherRejectsBadInvocationsWithOneLine) {
    const std::string img = image_;
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--flash", img, "--parts", "x:", "--", "true"},
         "mtdsim: bad partition table 'x:': missing size\n"},
        {{"--flash", img, "--parts", "a:64k", "--erase-size", "3k", "--", "true"},
         "bad erase size '3k'"},
        {{"--flash", img, "--parts", "a:64k", "--nodes", "up", "--", "true"},
         "bad node style 'up'"},
        {{"--flash", img, "--parts", "a:64k", "--fault", "read#1=EWHAT", "--", "true"},
         "bad fault 'read#1=EWHAT'"},
        {{"--flash", img, "--parts", "a:64k", "--cut", "2:later", "--", "true"},
         "bad power cut '2:later'"},
        {{"--flash", img, "--parts", "a:64k", "--no-proc", "--proc-file", img, "--", "true"},
         "exclude"},
        {{"--flash", img, "--parts", "a:64k", "--proc-file", img + ".missing", "--", "true"},
         "cannot read proc file"},
        {{"--flash", img, "--parts", "a:64k"}, "no command"},
        {{"--parts", "a:64k", "--", "true"}, "--flash"},
        {{"--flash", img, "--", "true"}, "--parts"},
        {{"--flash", img, "--parts", "a:64k", "--bogus", "--", "true"}, "unknown option '--bogus'"},
        {{"--flash", img, "--parts", "a:64k", "--strict=1", "--", "true"}, "takes no value"},
        {{"--flash", img, "--parts", "a:64k", "--no-sysfs=1", "--", "true"}, "takes no value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Launched r = launch(c.args);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << r.status;
        // A message has to begin with the eight characters "mtdsim: ", contain the text of the
        // case, and be one line, so a usage text printed after it would fail here.
        EXPECT_EQ(r.err.compare(0, 8, "mtdsim: "), 0) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The arguments are checked in full before the image is touched. This holds for all the cases
    // together, since they share one image path.
    EXPECT_EQ(access(img.c_str(), F_OK), -1); // nothing created on bad input

    Launched help = launch({"--help"});
    EXPECT_EQ(WEXITSTATUS(help.status), 0);
    EXPECT_NE(
        help.out.find("mtdsim --flash dev.img --parts 'u-boot:256k,dev_info:64k,rootfs:640k'"),
        std::string::npos);
}

// --- chip types ---------------------------------------------------------------

const uint32_t kPage = 2048;
// Pages of the image: dev_info (block 1) starts at page 32.
const uint64_t kDevInfoPage = kDevInfo / kPage;

using Env = std::vector<std::pair<const char *, std::string>>;

// The type is added behind the other settings. start() applies them in order, so it wins over an
// earlier MTDSIM_TYPE, and entry 0 stays the caller's own first setting, which the test of
// protected blocks looks at.
Env nand(Env more = {}) {
    more.push_back({"MTDSIM_TYPE", "nand"});
    return more;
}

long erase_at(int fd, uint32_t start, uint32_t length) {
    erase_info_user ei = {start, length};
    return ioctl(fd, MEMERASE, &ei);
}

// Gives the byte count or the errno name, or a text no test expects if the seek fails. The seek is
// an operation of its own: it adds a log line in front of the write and counts towards a power
// cut.
std::string write_at(int fd, off_t at, const std::string &bytes) {
    if (lseek(fd, at, SEEK_SET) != at)
        return "seek failed";
    return res(write(fd, bytes.data(), bytes.size()));
}

TEST_F(Sim, GetInfoPerChipType) {
    struct Case {
        const char *type;
        const char *path;
        uint32_t mtd_type, flags, writesize, oobsize;
    } cases[] = {
        {"ram", "/dev/mtd1", MTD_RAM, 0x1c00, 1, 0},
        {"ram", "/dev/mtd0", MTD_RAM, MTD_BIT_WRITEABLE | MTD_NO_ERASE, 1, 0},
        {"nand", "/dev/mtd1", MTD_NANDFLASH, 0x400, kPage, 64},
        {"nand", "/dev/mtd0", MTD_NANDFLASH, 0, kPage, 64},
        {"nand-mlc", "/dev/mtd1", MTD_MLCNANDFLASH, 0x400, kPage, 64},
        {"nand-mlc", "/dev/mtd0", MTD_MLCNANDFLASH, 0, kPage, 64},
        {"nor-ecc", "/dev/mtd1", MTD_NORFLASH, MTD_WRITEABLE, 16, 0},
        {"nor-ecc", "/dev/mtd0", MTD_NORFLASH, 0, 16, 0},
        {"fram", "/dev/mtd1", MTD_NORFLASH, 0x1c00, 1, 0},
        {"fram", "/dev/mtd0", MTD_NORFLASH, MTD_BIT_WRITEABLE | MTD_NO_ERASE, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.path);
        // Each start() takes up the same image under another chip type. Only what MEMGETINFO
        // answers is compared, never the contents.
        ASSERT_EQ(start(kTable, {{"MTDSIM_TYPE", c.type}}), 0);
        int fd = open(c.path, O_RDONLY);
        ASSERT_GE(fd, 0);
        mtd_info_user info;
        memset(&info, 0xA5, sizeof info);
        ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
        EXPECT_EQ(info.type, c.mtd_type);
        EXPECT_EQ(info.flags, c.flags);
        // One size fits all rows because the two partitions used, boot and dev_info, are both 64k.
        EXPECT_EQ(info.size, kBlock);
        EXPECT_EQ(info.erasesize, kBlock);
        EXPECT_EQ(info.writesize, c.writesize);
        EXPECT_EQ(info.oobsize, c.oobsize);
        close(fd);
    }
    ASSERT_EQ(start(kTable, nand({{"MTDSIM_PAGE_SIZE", "512"}, {"MTDSIM_OOB_SIZE", "16"}})), 0);
    int fd = open("/dev/mtd2", O_RDONLY);
    mtd_info_user info;
    ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.writesize, 512u);
    EXPECT_EQ(info.oobsize, 16u);
    close(fd);
    // nor-ecc's unit is the page size setting.
    ASSERT_EQ(start(kTable, {{"MTDSIM_TYPE", "nor-ecc"}, {"MTDSIM_PAGE_SIZE", "64"}}), 0);
    fd = open("/dev/mtd2", O_RDONLY);
    ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.writesize, 64u);
    EXPECT_EQ(info.oobsize, 0u);
    close(fd);
}

TEST_F(Sim, WriteRulesPerChipType) {
    const std::string page(kPage, 'P');
    struct Case {
        const char *what;
        const char *type;
        std::string before; // dev_info's first bytes; the rest erased
        off_t at;
        std::string data;
        const char *want;
        std::string after; // dev_info's first bytes afterwards
    } cases[] = {
        {"nor ANDs", "nor", "\x0f\xf0", 0, "\xf5\x5f", "2", "\x05\x50"},
        {"ram overwrites", "ram", "\x0f\xf0", 0, "\xf5\x5f", "2", "\xf5\x5f"},
        {"fram overwrites", "fram", "\x0f\xf0", 0, "\xf5\x5f", "2", "\xf5\x5f"},
        // ECC'd NOR takes any span; what it programs reads back as written.
        {"nor-ecc: a span across units", "nor-ecc", "", 3, std::string(20, 'e'), "20",
         "\xff\xff\xff" + std::string(20, 'e') + "\xff"},
        {"nor-ecc: a unit written elsewhere", "nor-ecc", std::string(1, '\0'), 8, "abcd", "EIO",
         std::string(1, '\0') + std::string(11, '\xff')},
        {"nor-ecc: the next, erased unit", "nor-ecc", std::string(1, '\0'), 16, "abcd", "4",
         std::string(1, '\0') + std::string(15, '\xff') + "abcd"},
        {"nand-mlc: part of a page", "nand-mlc", "", 0, std::string(13, 'x'), "EINVAL", "\xff"},
        {"nand-mlc: a whole erased page", "nand-mlc", "", 0, page, "2048", page},
        {"nand: a whole erased page", "nand", "", 0, page, "2048", page},
        {"nand: part of a page", "nand", "", 0, std::string(13, 'x'), "EINVAL", "\xff"},
        {"nand: a page off its boundary", "nand", "", 13, page, "EINVAL", "\xff"},
        {"nand: a page and a bit", "nand", "", 0, page + "x", "EINVAL", "\xff"},
        // Without a page record, a page with data counts as programmed...
        {"nand: a page written elsewhere", "nand", std::string(1, '\0'), 0, page, "EIO",
         std::string(1, '\0')},
        // ... and one that reads all 0xFF as erased.
        {"nand: the next, erased page", "nand", std::string(1, '\0'), kPage, page, "2048",
         std::string(1, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The page record lies next to the image and outlives it, so both are removed. Marks left
        // by one case would otherwise decide whether the next may write, and they would count
        // units of another size when the type changes.
        unlink(image_.c_str());
        unlink((image_ + ".pages").c_str());
        ASSERT_EQ(start(kTable, {{"MTDSIM_TYPE", c.type}}), 0);
        fill_image(kDevInfo, c.before);
        int fd = open("/dev/mtd1", O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write_at(fd, c.at, c.data), c.want);
        EXPECT_EQ(log().back(), "write mtd1 " + std::to_string(c.at) + " " +
                                    std::to_string(c.data.size()) + " = " + c.want);
        close(fd);
        // Compares as many bytes as the case lists. Where "after" is a single 0xFF, that first
        // byte is enough to show that the refused write stored nothing.
        EXPECT_EQ(image_at(kDevInfo, c.after.size()), c.after);
    }
    // Depends on the order of the table: the last case writes the second page, which its "after"
    // does not reach.
    EXPECT_EQ(image_at(kDevInfo + kPage, kPage), page); // the last case's page
}

TEST_F(Sim, NandPagesProgramOncePerEraseAcrossRuns) {
    ASSERT_EQ(start(kTable, nand()), 0);
    int fd = open("/dev/mtd2", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_at(fd, 0, std::string(kPage, 'a')), "2048");
    close(fd);

    ASSERT_EQ(start(kTable, nand()), 0); // a new run: the page stays programmed
    fd = open("/dev/mtd2", O_RDWR);
    // Even data that would only clear bits is refused.
    EXPECT_EQ(write_at(fd, 0, std::string(kPage, '\0')), "EIO");
    // The second page is free, but the first is not, and the write is refused as a whole: the next
    // line finds the first byte of the second page still 0xFF.
    EXPECT_EQ(write_at(fd, 0, std::string(2 * kPage, 'b')), "EIO");
    EXPECT_EQ(image_at(kCfg, kPage + 1), std::string(kPage, 'a') + "\xff");
    EXPECT_EQ(write_at(fd, kPage, std::string(kPage, 'b')), "2048"); // the next page is free
    EXPECT_EQ(erase_at(fd, 0, kBlock), 0);
    EXPECT_EQ(image_at(kCfg, 2 * kPage), std::string(2 * kPage, '\xff'));
    // Both pages were programmed before the erase, so this passes only if the erase also cleared
    // their marks in the record and not just the bytes.
    EXPECT_EQ(write_at(fd, 0, std::string(2 * kPage, 'c')), "4096");
    EXPECT_EQ(image_at(kCfg, 2 * kPage), std::string(2 * kPage, 'c'));
    close(fd);
}

TEST_F(Sim, BadBlocksAnswerGetBadBlockAndRefuseEraseAndWrite) {
    // Image blocks 1 (dev_info) and 3 (cfg's second block) are bad.
    ASSERT_EQ(start(kTable, nand({{"MTDSIM_BAD_BLOCKS", "3,1"}})), 0);
    fill_image(kCfg, std::string(2 * kBlock, '\0'));
    int fd = open("/dev/mtd2", O_RDWR);
    ASSERT_GE(fd, 0);
    struct Case {
        long long offs;
        const char *want;
    } cases[] = {{0, "0"},          {kBlock - 1, "0"},     {kBlock, "1"},
                 {kBlock + 5, "1"}, {2 * kBlock - 1, "1"}, {2 * kBlock, "EINVAL"},
                 {-1, "EINVAL"},    {1LL << 40, "EINVAL"}};
    // The offset may lie anywhere in a block: kBlock + 5 answers for block 1. The case 1 << 40
    // would turn into 0, a good block, if the offset were cut to 32 bits.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offs);
        // A copy, because the ioctl takes a pointer to a variable and the cases are const.
        long long offs = c.offs;
        EXPECT_EQ(res(ioctl(fd, MEMGETBADBLOCK, &offs)), c.want);
    }
    // Block by block: the good block before the bad one is erased.
    EXPECT_EQ(res(erase_at(fd, 0, 2 * kBlock)), "EIO");
    EXPECT_EQ(image_at(kCfg, kBlock), std::string(kBlock, '\xff'));
    EXPECT_EQ(image_at(kCfg + kBlock, kBlock), std::string(kBlock, '\0'));
    EXPECT_EQ(write_at(fd, kBlock - kPage, std::string(2 * kPage, 'x')), "EIO");
    EXPECT_EQ(image_at(kCfg + kBlock - kPage, kPage), std::string(kPage, '\xff'));

    mtd_ecc_stats stats;
    memset(&stats, 0xA5, sizeof stats);
    ASSERT_EQ(ioctl(fd, ECCGETSTATS, &stats), 0);
    EXPECT_EQ(stats.badblocks, 1u); // block 3 only: block 1 is dev_info's
    EXPECT_EQ(stats.corrected, 0u);
    EXPECT_EQ(stats.failed, 0u);
    EXPECT_EQ(stats.bbtblocks, 0u);
    close(fd);

    // The bad block lines show the offset as a signed number and the answer 1 as the result. The
    // position 63488 is 65536 - 2048, the last page of the good block.
    auto lines = log();
    for (const char *line :
         {"badblock mtd2 65536 = 1", "badblock mtd2 -1 = EINVAL", "erase mtd2 0 131072 = EIO",
          "write mtd2 63488 4096 = EIO", "eccstats mtd2 = 0 corrected=0 failed=0"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;

    // NOR has no bad blocks.
    ASSERT_EQ(start(), 0);
    fd = open("/dev/mtd2", O_RDONLY);
    long long offs = kBlock;
    EXPECT_EQ(ioctl(fd, MEMGETBADBLOCK, &offs), 0);
    close(fd);
}

// Opens its own descriptor, so every call adds an open, an eccstats and a close line, and the
// eccstats line is the last but one. The pattern makes a failed ioctl stand out, as the counters
// would then not be small numbers.
mtd_ecc_stats ecc_stats(const char *path) {
    mtd_ecc_stats stats;
    memset(&stats, 0xA5, sizeof stats);
    int fd = open(path, O_RDONLY);
    EXPECT_EQ(ioctl(fd, ECCGETSTATS, &stats), 0);
    close(fd);
    return stats;
}

TEST_F(Sim, EccPagesReadWithFullCountAndRaiseTheCountersAcrossRuns) {
    // dev_info's first page fails, its second is corrected.
    const Env env = nand({{"MTDSIM_ECC_FAILED", std::to_string(kDevInfoPage)},
                          {"MTDSIM_ECC_CORRECTED", std::to_string(kDevInfoPage + 1)}});
    ASSERT_EQ(start(kTable, env), 0);
    std::string content;
    // A period of 23 does not divide the page size, so the three pages differ and data taken from
    // the wrong page is noticed.
    for (uint32_t i = 0; i < 3 * kPage; ++i)
        content += static_cast<char>('A' + i % 23);
    fill_image(kDevInfo, content);

    int fd = open("/dev/mtd1", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got(3 * kPage, '\0');
    // A failed page does not make the read fail or come back short. The damage shows only in the
    // data and in the counters.
    ASSERT_EQ(read(fd, &got[0], got.size()), static_cast<ssize_t>(got.size()));
    // In a failed page every seventh byte, counted from the start of the page, comes back XORed
    // with 0x5a. The counting does not start with the read, which is why a read of bytes 5 to 9
    // differs only in byte 7.
    for (uint32_t i = 0; i < kPage; ++i) {
        char want = i % 7 == 0 ? static_cast<char>(content[i] ^ 0x5a) : content[i];
        ASSERT_EQ(got[i], want) << "byte " << i;
    }
    EXPECT_EQ(got.substr(kPage), content.substr(kPage)); // corrected and clean pages are right
    // A read of bytes 5..9 of the failed page changes byte 7 only.
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
    char small[5];
    ASSERT_EQ(read(fd, small, 5), 5);
    EXPECT_EQ(std::string(small, 5),
              content.substr(5, 2) + static_cast<char>(content[7] ^ 0x5a) + content.substr(8, 2));
    close(fd);
    // The big read touched both marked pages, the small one only the failed page. That makes two
    // failures and one correction: the counters go up for each read of a page, not once per page.
    mtd_ecc_stats stats = ecc_stats("/dev/mtd1");
    EXPECT_EQ(stats.failed, 2u);
    EXPECT_EQ(stats.corrected, 1u);
    EXPECT_EQ(ecc_stats("/dev/mtd2").failed, 0u); // counted per partition

    // Two more processes each read both pages; the counts carry on.
    for (int run = 0; run < 2; ++run) {
        // 4096 bytes are just the two marked pages, so each run adds one failure and one
        // correction: 2 + 2 = 4 failed and 1 + 2 = 3 corrected, the numbers checked after the
        // loop.
        Launched r =
            launch({"--flash", image_, "--parts", kTable, "--type", "nand", "--ecc-failed",
                    std::to_string(kDevInfoPage), "--ecc-corrected",
                    std::to_string(kDevInfoPage + 1), "--", "head", "-c", "4096", "/dev/mtd1"});
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    }
    ASSERT_EQ(start(kTable, env), 0);
    stats = ecc_stats("/dev/mtd1");
    EXPECT_EQ(stats.failed, 4u);
    EXPECT_EQ(stats.corrected, 3u);
    EXPECT_EQ(log().end()[-2], "eccstats mtd1 = 0 corrected=3 failed=4");
}

TEST_F(Sim, EccStatsOnNorAndAsAnOldDriverRefusingIt) {
    ASSERT_EQ(start(kTable, {{"MTDSIM_FAULTS", "eccstats#1=ENOTTY"}}), 0);
    int fd = open("/dev/mtd1", O_RDONLY);
    mtd_ecc_stats stats;
    EXPECT_EQ(res(ioctl(fd, ECCGETSTATS, &stats)), "ENOTTY");
    memset(&stats, 0xA5, sizeof stats);
    EXPECT_EQ(ioctl(fd, ECCGETSTATS, &stats), 0);
    EXPECT_EQ(stats.corrected + stats.failed + stats.badblocks + stats.bbtblocks, 0u);
    close(fd);
    // A refused request is logged without counters; only a successful one has them after the
    // result.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "open /dev/mtd1 O_RDONLY = ok", "eccstats mtd1 = ENOTTY",
                         "eccstats mtd1 = 0 corrected=0 failed=0", "close mtd1 = 0"}));
}

TEST_F(Sim, ProtectedBlocksAndIgnoredOperationsSucceedWithoutEffect) {
    struct Case {
        const char *what;
        Env env;
    } cases[] = {
        {"nor, cfg's second block protected", {{"MTDSIM_PROTECT", "3"}}},
        {"nand, cfg's second block protected", nand({{"MTDSIM_PROTECT", "3"}})},
        {"the second erase and write ignored",
         {{"MTDSIM_FAULTS", "erase#2=ignore,write#2=ignore"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(image_.c_str());
        unlink(log_.c_str());
        ASSERT_EQ(start(kTable, c.env), 0);
        // Zeros in both blocks: a block that an erase really reached turns 0xFF, and one that was
        // skipped stays zero.
        fill_image(kCfg, std::string(2 * kBlock, '\0'));
        int fd = open("/dev/mtd2", O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(erase_at(fd, 0, kBlock), 0);
        // Returns 0 but leaves the block as it was, either because block 3 of the image is
        // protected or because this is the second erase and its fault is "ignore".
        EXPECT_EQ(erase_at(fd, kBlock, kBlock), 0);
        EXPECT_EQ(write_at(fd, 0, std::string(kPage, 'a')), "2048");
        // Starts one page before the block boundary, so half of it goes to the good block and half
        // to the protected one. The full count comes back in all three cases.
        EXPECT_EQ(write_at(fd, kBlock - kPage, std::string(2 * kPage, 'b')), "4096");
        close(fd);
        EXPECT_EQ(image_at(kCfg, kPage), std::string(kPage, 'a'));
        EXPECT_EQ(image_at(kCfg + kBlock, 2 * kPage), std::string(2 * kPage, '\0'));
        // Looks at the first setting only, so MTDSIM_PROTECT has to stay first in its cases;
        // nand() keeps it there by appending.
        bool protect = c.env[0].first == std::string("MTDSIM_PROTECT");
        // Protection keeps the other block's part of a write; an ignored
        // write drops all of it.
        EXPECT_EQ(image_at(kCfg + kBlock - kPage, kPage),
                  protect ? std::string(kPage, 'b') : std::string(kPage, '\xff'));
        // Logged as successes: the driver can not tell.
        EXPECT_EQ(log().at(2), "erase mtd2 65536 65536 = 0");
        // Entry 6 because of the order open, erase, erase, seek, write, seek, write: each write_at
        // adds a seek line of its own.
        EXPECT_EQ(log().at(6), "write mtd2 63488 4096 = 4096");
    }
}

// --- locks ------------------------------------------------------------------------

// A child process that opens `open_first` (if given) and then `path`, and
// tries flock(op) on the second; its exit status is 0 on success, 1 for
// EWOULDBLOCK, 2 for anything else.
int flock_child(const char *path, int op, const char *open_first = nullptr) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // This descriptor is left open on purpose, so the process holds the first path while it
        // tries to lock the second.
        if (open_first && open(open_first, O_RDWR) < 0)
            _exit(2);
        // The child needs an open of its own. A flock lock belongs to the open file description,
        // and the descriptor inherited over the fork shares the parent's, so using that one would
        // never conflict.
        int fd = open(path, O_RDONLY);
        int r = fd < 0 ? -1 : flock(fd, op);
        // errno counts only when r is not 0. A failed open also leaves r at -1 and normally ends
        // as 2, apart from a successful lock and from a conflict.
        _exit(r == 0 ? 0 : errno == EWOULDBLOCK ? 1 : 2);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Sim, FlockExcludesOtherProcessesPerNodeUntilCloseOrExit) {
    ASSERT_EQ(start(kTable, {{"MTDSIM_NODES", "both"}}), 0);
    int fd = open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(flock_child("/dev/mtd1", LOCK_EX | LOCK_NB), 1);
    EXPECT_EQ(flock_child("/dev/mtd1", LOCK_SH | LOCK_NB), 1);
    EXPECT_EQ(flock_child("/dev/mtd/1", LOCK_EX | LOCK_NB), 0); // another node, another lock
    EXPECT_EQ(flock_child("/dev/mtd2", LOCK_EX | LOCK_NB), 0);  // another device
    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    EXPECT_EQ(flock_child("/dev/mtd1", LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    EXPECT_EQ(flock_child("/dev/mtd1", LOCK_SH | LOCK_NB), 0); // shared with shared
    close(fd);
    EXPECT_EQ(flock_child("/dev/mtd1", LOCK_EX | LOCK_NB), 0); // released by close

    // A process that dies holding the lock releases it; while it lives, a
    // second process running the tool is shut out.
    int ready[2], release[2];
    // Two pipes put the steps in order: the child reports on "ready" once it has tried the lock,
    // and keeps it until a byte arrives on "release".
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    fflush(nullptr);
    // The parent closed its own descriptor above, so the child inherits no lock and the one it
    // takes is its alone.
    pid_t holder = fork();
    if (holder == 0) {
        int hfd = open("/dev/mtd1", O_RDWR);
        char c = flock(hfd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0); // without closing
    }
    char c = 0;
    // Blocks until the child has reported. Without it the launched command could run before the
    // lock is taken and find it free.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    // A real flock program as the second process: -n makes it give up at once and -E sets the
    // status for a conflict, so 7 can be told from other failures.
    Launched busy = launch({"--flash", image_, "--parts", kTable, "--", "flock", "-n", "-E", "7",
                            "/dev/mtd1", "true"});
    EXPECT_TRUE(WIFEXITED(busy.status) && WEXITSTATUS(busy.status) == 7) << busy.err;
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status;
    // The lock is released by the end of the process, so the child has to be waited for before the
    // lock is tried again.
    waitpid(holder, &status, 0);
    EXPECT_EQ(flock_child("/dev/mtd1", LOCK_EX | LOCK_NB), 0);
    for (int p : {ready[0], ready[1], release[0], release[1]})
        close(p);
}

TEST_F(Sim, FlockFaultsAndLogLines) {
    ASSERT_EQ(start(kTable, {{"MTDSIM_FAULTS", "flock#1=EINTR,flock#3=ENOLCK,flock#5=ignore"}}), 0);
    int fd = open("/dev/mtd2", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(res(flock(fd, LOCK_EX)), "EINTR");
    EXPECT_EQ(flock(fd, LOCK_EX), 0); // the retry
    EXPECT_EQ(res(flock(fd, LOCK_SH | LOCK_NB)), "ENOLCK");
    EXPECT_EQ(flock(fd, LOCK_UN), 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0); // ignored: no lock taken
    // The child inherits the parent's counter at 5, so its own call is number 6 and meets no
    // fault. It gets the lock, which proves that the ignored call before it took none.
    EXPECT_EQ(flock_child("/dev/mtd2", LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock_child("/dev/mtd2", LOCK_EX | LOCK_NB), 1);
    close(fd);
    std::vector<std::string> lines = log();
    // The children's lines come in between; the parent's are these.
    std::vector<std::string> mine;
    // The prefix of eleven characters drops the open and close lines. Lines of the children pass
    // it as well, and their place is fixed because flock_child() waits for each child to end.
    for (const std::string &l : lines)
        if (l.compare(0, 11, "flock mtd2 ") == 0)
            mine.push_back(l);
    EXPECT_EQ(mine, (std::vector<std::string>{
                        "flock mtd2 LOCK_EX = EINTR", "flock mtd2 LOCK_EX = 0",
                        "flock mtd2 LOCK_SH|LOCK_NB = ENOLCK", "flock mtd2 LOCK_UN = 0",
                        "flock mtd2 LOCK_EX|LOCK_NB = 0",
                        "flock mtd2 LOCK_EX|LOCK_NB = 0", // child
                        "flock mtd2 LOCK_EX|LOCK_NB = 0",
                        "flock mtd2 LOCK_EX|LOCK_NB = EWOULDBLOCK", // child
                    }));
}

TEST_F(Sim, LauncherRejectsBadChipSettings) {
    const std::string img = image_;
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--type", "flash"}, "bad device type 'flash'"},
        {{"--page-size", "2k"}, "page size given for a nor device"},
        {{"--type", "ram", "--ecc-failed", "1"}, "ECC-failed pages given for a ram device"},
        {{"--bad-blocks", "1"}, "bad blocks given for a nor device"},
        {{"--type", "nand", "--page-size", "3k"}, "bad page size '3k'"},
        {{"--type", "nand", "--page-size", "128k"}, "bad page size '128k'"},
        {{"--type", "nand", "--oob-size", "x"}, "bad OOB size 'x'"},
        {{"--type", "nand", "--bad-blocks", "1", "--bad-blocks", "2"},
         "block 2 is past the end of the image (2 blocks)"},
        {{"--type", "nand", "--ecc-corrected", "64"}, "page 64 is past the end"},
        {{"--protect", "0,z"}, "bad protected blocks '0,z'"},
        {{"--fault", "erase#1=short:3"}, "short applies to read and write only"},
        {{"--fault", "read#1=ignore"}, "ignore applies to erase, write and flock only"},
        {{"--fault", "write#1=ignore:3"}, "unknown errno 'ignore:3'"},
        {{"--type", "fram", "--page-size", "16"}, "page size given for a fram device"},
        {{"--type", "nor-ecc", "--oob-size", "8"}, "OOB size given for a nor-ecc device"},
        {{"--type", "nor-ecc", "--bad-blocks", "1"}, "bad blocks given for a nor-ecc device"},
        {{"--type", "nor-ecc", "--page-size", "24"}, "bad page size '24'"},
        {{"--type", "nor-ecc", "--page-size", "128k"}, "bad page size '128k'"},
        {{"--type", "nand-mlc", "--bad-blocks", "2"}, "block 2 is past the end"},
        {{"--type", "nand-mlc", "--page-size", "3k"}, "bad page size '3k'"},
        {{"--cut", "2:partial"}, "bad power cut '2:partial'"},
        {{"--cut", "2:partial:x"}, "bad power cut '2:partial:x'"},
        {{"--cut", "0:partial:3"}, "bad power cut '0:partial:3'"},
        {{"--cut", "2:after:3"}, "bad power cut '2:after:3'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // The image is two blocks, which are 64 pages of 2048 bytes. Blocks 0 and 1 and pages 0 to
        // 63 exist, so block 2 and page 64 are the first ones past the end.
        std::vector<std::string> args = {"--flash", img, "--parts", "a:64k,b:64k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The command comes last because the launcher takes everything behind "--" as the command
        // and not as an option.
        args.insert(args.end(), {"--", "true"});
        Launched r = launch(args);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << r.status;
        EXPECT_EQ(r.err.compare(0, 8, "mtdsim: "), 0) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The same settings by variable, as the case table passes them.
    EXPECT_EQ(start("a:64k,b:64k", {{"MTDSIM_TYPE", "nand"}, {"MTDSIM_BAD_BLOCKS", "2"}}), -1);
    EXPECT_EQ(start("a:64k,b:64k", nand({{"MTDSIM_BAD_BLOCKS", "1"}, {"MTDSIM_PROTECT", "0"}})), 0);
    EXPECT_EQ(start("a:64k,b:64k", {{"MTDSIM_TYPE", "nand-mlc"},
                                    {"MTDSIM_BAD_BLOCKS", "1"},
                                    {"MTDSIM_ECC_FAILED", "3"},
                                    {"MTDSIM_OOB_SIZE", "128"},
                                    {"MTDSIM_PAGE_SIZE", "4k"}}),
              0);
    // A unit as large as the erase block is still accepted, while the 128k in the table above is
    // refused. The length of a partial cut may be written in hex, as the next check shows.
    EXPECT_EQ(start("a:64k,b:64k", {{"MTDSIM_TYPE", "nor-ecc"}, {"MTDSIM_PAGE_SIZE", "64k"}}), 0);
    EXPECT_EQ(start("a:64k,b:64k", {{"MTDSIM_TYPE", "nand-mlc"}, {"MTDSIM_CUT", "3:partial:0x10"}}),
              0);
}

// --- ECC'd NOR, FRAM and MLC NAND ---------------------------------------------------

TEST_F(Sim, NorEccUnitsProgramOncePerEraseAcrossRuns) {
    const Env ecc = {{"MTDSIM_TYPE", "nor-ecc"}};
    ASSERT_EQ(start(kTable, ecc), 0);
    int fd = open("/dev/mtd2", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_at(fd, 0, "abcde"), "5"); // unit 0, in part
    // The rest of unit 0 is erased, but the unit is programmed.
    EXPECT_EQ(write_at(fd, 5, "f"), "EIO");
    EXPECT_EQ(write_at(fd, 16, std::string(16, 'u')), "16");
    close(fd);

    ASSERT_EQ(start(kTable, ecc), 0); // a new run: the units stay programmed
    fd = open("/dev/mtd2", O_RDWR);
    // Bytes 15 and 16 lie in units 0 and 1, both programmed in the earlier run.
    EXPECT_EQ(write_at(fd, 15, "xy"), "EIO");
    // A span whose last unit is programmed changes none of its units.
    EXPECT_EQ(write_at(fd, 48, "12345678"), "8");
    // Bytes 40 to 49 touch units 2 and 3. Unit 2 is erased but unit 3 was just programmed, so the
    // whole write is refused and unit 2 is still 0xFF below.
    EXPECT_EQ(write_at(fd, 40, "ABCDEFGHIJ"), "EIO");
    EXPECT_EQ(image_at(kCfg, 56), "abcde" + std::string(11, '\xff') + std::string(16, 'u') +
                                      std::string(16, '\xff') + "12345678");
    // One byte per unit in IMAGE.pages.
    EXPECT_EQ(slurp(image_ + ".pages").substr(kCfg / 16, 4), std::string("PP\0P", 4));
    EXPECT_EQ(erase_at(fd, 0, kBlock), 0);
    EXPECT_EQ(image_at(kCfg, 64), std::string(64, '\xff'));
    EXPECT_EQ(write_at(fd, 5, "f"), "1");
    EXPECT_EQ(write_at(fd, 15, "g"), "EIO");
    close(fd);

    // A larger unit.
    unlink((image_ + ".pages").c_str());
    // Removed together with the record: its bytes are indexed by unit, and with units of 64 the
    // old marks would stand for other addresses.
    unlink(image_.c_str());
    ASSERT_EQ(start(kTable, {{"MTDSIM_TYPE", "nor-ecc"}, {"MTDSIM_PAGE_SIZE", "64"}}), 0);
    fd = open("/dev/mtd2", O_RDWR);
    EXPECT_EQ(write_at(fd, 0, "a"), "1");
    EXPECT_EQ(write_at(fd, 40, "b"), "EIO");
    EXPECT_EQ(write_at(fd, 64, "c"), "1");
    close(fd);
}

TEST_F(Sim, FramRefusesEveryEraseAndOverwrites) {
    ASSERT_EQ(start(kTable, {{"MTDSIM_TYPE", "fram"}}), 0);
    fill_image(kCfg, std::string(16, '\0'));
    struct Case {
        int flags;
        uint32_t start, length;
        const char *want;
    } cases[] = {
        {O_RDWR, 0, kBlock, "EOPNOTSUPP"},
        {O_RDWR, 0, 0, "EOPNOTSUPP"},          // not even "nothing to do"
        {O_RDWR, 1, 3 * kBlock, "EOPNOTSUPP"}, // before the range checks
        {O_RDONLY, 0, kBlock, "EPERM"},        // mtdchar's own check comes first
    };
    // The order of the checks shows in the results: write access first, then the refusal to erase,
    // and the range is never looked at. Even a length of 0 fails, which on plain NOR succeeds.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.length));
        int fd = open("/dev/mtd2", c.flags);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(res(erase_at(fd, c.start, c.length)), c.want);
        close(fd);
        EXPECT_EQ(log().end()[-2], "erase mtd2 " + std::to_string(c.start) + " " +
                                       std::to_string(c.length) + " = " + c.want);
    }
    EXPECT_EQ(image_at(kCfg, 17), std::string(16, '\0') + "\xff");
    int fd = open("/dev/mtd2", O_RDWR);
    // Over zeros, so the old bytes must really be replaced: clearing bits alone would leave all
    // three at 0. The second write then changes the middle byte from 0x0f to 0x5a.
    EXPECT_EQ(write_at(fd, 2, "\xf0\x0f\xff"), "3");
    EXPECT_EQ(write_at(fd, 3, "\x5a"), "1");
    close(fd);
    EXPECT_EQ(image_at(kCfg, 6), std::string("\0\0\xf0\x5a\xff\0", 6));
}

TEST_F(Sim, NandMlcKeepsTheNandRules) {
    // Image block 3 (cfg's second) is bad, dev_info's first page fails ECC.
    ASSERT_EQ(start(kTable, {{"MTDSIM_TYPE", "nand-mlc"},
                             {"MTDSIM_BAD_BLOCKS", "3"},
                             {"MTDSIM_ECC_FAILED", std::to_string(kDevInfoPage)}}),
              0);
    int fd = open("/dev/mtd2", O_RDWR);
    ASSERT_GE(fd, 0);
    long long offs = kBlock;
    EXPECT_EQ(ioctl(fd, MEMGETBADBLOCK, &offs), 1);
    EXPECT_EQ(res(erase_at(fd, kBlock, kBlock)), "EIO");
    EXPECT_EQ(write_at(fd, 0, std::string(kPage, 'a')), "2048");
    EXPECT_EQ(write_at(fd, 0, std::string(kPage, '\0')), "EIO");
    // The offset is off a page boundary and the range also overlaps the programmed page. EINVAL
    // shows that the alignment is checked first.
    EXPECT_EQ(write_at(fd, 1, std::string(kPage, 'b')), "EINVAL");
    EXPECT_EQ(ecc_stats("/dev/mtd2").badblocks, 1u);
    close(fd);
    fd = open("/dev/mtd1", O_RDONLY);
    char buf[8];
    ASSERT_EQ(read(fd, buf, sizeof buf), 8);
    // The page is erased, yet it fails, as the setting names it and not its contents. Byte 0 is
    // one of the altered bytes, so 0xff comes back changed.
    EXPECT_EQ(buf[0], '\xff' ^ 0x5a);
    close(fd);
    EXPECT_EQ(ecc_stats("/dev/mtd1").failed, 1u);
}

// --- a power cut inside a write -----------------------------------------------------

TEST_F(Sim, PowerCutInsideAWriteStoresItsFirstUnitsThenKills) {
    // The child: open(1), seek(2), write(3) of `len` bytes at `at`; the
    // image starts erased.
    struct Case {
        const char *what;
        const char *type;
        const char *cut;
        off_t at;
        size_t len;
        const char *last_line; // before "cut"; "" when the cut came first
        // On chips with units the cut is moved back to a unit boundary. For a write at 8 cut after
        // 10 bytes, 18 goes down to 16 and 8 bytes are stored; cut after 39, 47 goes down to 32
        // and 24 are stored.
        size_t stored;         // leading bytes of the write that reached the flash
    } cases[] = {
        {"nor: bytes", "nor", "3:partial:5", 0, 13, "write mtd1 0 13 = cut:5", 5},
        {"nor: nothing", "nor", "3:partial:0", 7, 13, "write mtd1 7 13 = cut:0", 0},
        {"ram: bytes", "ram", "3:partial:12", 1, 13, "write mtd1 1 13 = cut:12", 12},
        {"fram: bytes", "fram", "3:partial:4", 3, 13, "write mtd1 3 13 = cut:4", 4},
        // Units of 16 at 8..48: the stored part ends on a unit boundary.
        {"nor-ecc: the first unit", "nor-ecc", "3:partial:10", 8, 40, "write mtd1 8 40 = cut:8", 8},
        {"nor-ecc: two units", "nor-ecc", "3:partial:39", 8, 40, "write mtd1 8 40 = cut:24", 24},
        {"nor-ecc: none", "nor-ecc", "3:partial:15", 0, 40, "write mtd1 0 40 = cut:0", 0},
        {"nand: two pages", "nand", "3:partial:4196", 0, 3 * kPage, "write mtd1 0 6144 = cut:4096",
         2 * kPage},
        {"nand-mlc: none", "nand-mlc", "3:partial:2047", kPage, 2 * kPage,
         "write mtd1 2048 4096 = cut:0", 0},
        // K not below the length: the write takes effect and the cut
        // comes after it.
        {"the whole write", "nor", "3:partial:13", 0, 13, "write mtd1 0 13 = 13", 13},
        // A refused write stores nothing.
        {"a refused write", "nand", "3:partial:1", 1, kPage, "write mtd1 1 2048 = EINVAL", 0},
        // Not a write: a cut before it.
        {"the open", "nor", "1:partial:3", 0, 13, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(log_.c_str());
        unlink(image_.c_str());
        unlink((image_ + ".pages").c_str());
        ASSERT_EQ(start(kTable, {{"MTDSIM_TYPE", c.type}, {"MTDSIM_CUT", c.cut}}), 0);
        std::string data;
        for (size_t i = 0; i < c.len; ++i)
            data += static_cast<char>('A' + i % 26);
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The cut number in the table counts these three calls, so another call in front of
            // the write would move the cut.
            int fd = open("/dev/mtd1", O_RDWR);
            lseek(fd, c.at, SEEK_SET);
            ssize_t w = write(fd, data.data(), data.size());
            _exit(w >= 0 ? 0 : 1);
        }
        expect_cut(pid, c.last_line);
        if (HasFatalFailure())
            return;
        // The expected bytes from the start of dev_info: erased up to the write, then the stored
        // part, then erased for the rest of the write and one byte beyond it.
        std::string want = std::string(c.at, '\xff') + data.substr(0, c.stored) +
                           std::string(c.len - c.stored + 1, '\xff');
        EXPECT_EQ(image_at(kDevInfo, want.size()), want);

        // On chips with units, the stored units are programmed and the
        // first one after them is still erased.
        std::string type = c.type;
        if (type != "nor-ecc" && type != "nand" && type != "nand-mlc")
            continue;
        uint32_t unit = type == "nor-ecc" ? 16 : kPage;
        // Configures again without the cut. Otherwise the parent's own third operation, the first
        // write below, would kill the test program.
        ASSERT_EQ(start(kTable, {{"MTDSIM_TYPE", c.type}}), 0);
        int fd = open("/dev/mtd1", O_RDWR);
        ASSERT_GE(fd, 0);
        // The end of the stored part, rounded up to a unit. A write at 8 with 24 bytes stored ends
        // at 32, which stays 32; the refused NAND write at 1 stored nothing, and 1 goes up to
        // 2048.
        off_t next = (c.at + c.stored + unit - 1) / unit * unit;
        // Zeros could always be programmed bit by bit, so EIO here comes from the record of
        // programmed units: the cut left its last stored unit marked.
        if (c.stored)
            EXPECT_EQ(write_at(fd, next - unit, std::string(unit, '\0')), "EIO");
        EXPECT_EQ(write_at(fd, next, std::string(unit, '\0')), std::to_string(unit));
        close(fd);
    }
}

// --- the partition's sysfs entry --------------------------------------------------

std::string sys_dev(int part) {
    return "/sys/class/mtd/mtd" + std::to_string(part) + "/dev";
}

TEST_F(Sim, SysfsDevReadsTheMajorMinorAndIsReadOnly) {
    ASSERT_EQ(start(kTable, {{"MTDSIM_NODES", "sub"}}), 0); // there whatever the node style
    for (int part = 0; part < 3; ++part) {
        SCOPED_TRACE(part);
        int fd = open(sys_dev(part).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // MTD character devices have major 90 and two minors per partition, so mtd0, mtd1 and mtd2
        // give 90:0, 90:2 and 90:4.
        const std::string want = "90:" + std::to_string(2 * part) + "\n";
        char buf[32];
        ssize_t n = read(fd, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? n : 0), want);
        EXPECT_EQ(read(fd, buf, sizeof buf), 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(res(write(fd, "1", 1)), "EBADF");
        mtd_info_user info;
        // The descriptor is a plain file apart from flock and close, so the request gets the
        // answer of a regular file and not MTD information.
        EXPECT_EQ(res(ioctl(fd, MEMGETINFO, &info)), "ENOTTY"); // not a device
        EXPECT_EQ(close(fd), 0);
        FILE *f = fopen(sys_dev(part).c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[32] = {};
        EXPECT_NE(fgets(line, sizeof line, f), nullptr);
        EXPECT_EQ(line, want);
        EXPECT_EQ(fclose(f), 0);
    }
    struct Case {
        const char *path;
        int flags;
        const char *flags_text;
        const char *want;
    } cases[] = {
        {"/sys/class/mtd/mtd1/dev", O_RDWR, "O_RDWR", "EACCES"},
        {"/sys/class/mtd/mtd1/dev", O_WRONLY | O_SYNC, "O_WRONLY|O_SYNC", "EACCES"},
        {"/sys/class/mtd/mtd3/dev", O_RDONLY, "O_RDONLY", "ENOENT"},  // no such partition
        {"/sys/class/mtd/mtd01/dev", O_RDONLY, "O_RDONLY", "ENOENT"}, // not the kernel's spelling
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        unlink(log_.c_str());
        EXPECT_EQ(res(open(c.path, c.flags)), c.want);
        EXPECT_EQ(log(), std::vector<std::string>{std::string("open ") + c.path + " " +
                                                  c.flags_text + " = " + c.want});
    }
    // Other sysfs paths are the host's own and are not logged.
    unlink(log_.c_str());
    // The host may or may not have these, so the result of the open is not checked, only that
    // nothing was logged.
    for (const char *other : {"/sys/class/mtd/mtd1/name", "/sys/class/mtd/mtd1ro/dev",
                              "/sys/class/mtd/mtd1/dev/x", "/sys/class/mtdx/mtd1/dev"}) {
        int fd = open(other, O_RDONLY);
        if (fd >= 0)
            close(fd);
    }
    EXPECT_TRUE(log().empty());
}

// A child process that opens `node` (if given) and the sysfs entry of
// partition 1, then tries flock(op) on the entry: 0 on success, 1 for
// EWOULDBLOCK, 2 for anything else.
int sysfs_flock_child(const char *node, int op) {
    // The node is opened first and stays open, as in a program that works on the partition through
    // that node but uses the sysfs entry as its lock.
    return flock_child("/sys/class/mtd/mtd1/dev", op, node);
}

TEST_F(Sim, SysfsLockIsOneForEveryNodeOfThePartition) {
    ASSERT_EQ(start(kTable, {{"MTDSIM_NODES", "both"}}), 0);
    int dev = open("/dev/mtd1", O_RDWR);
    ASSERT_GE(dev, 0);
    int fd = open(sys_dev(1).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // The parent came by /dev/mtd1 and this child by /dev/mtd/1. Their node locks would not meet,
    // but the sysfs entry is the same file for both.
    EXPECT_EQ(sysfs_flock_child("/dev/mtd/1", LOCK_EX | LOCK_NB), 1);
    EXPECT_EQ(sysfs_flock_child("/dev/mtd1", LOCK_SH | LOCK_NB), 1);
    // The node locks are separate from it.
    EXPECT_EQ(flock_child("/dev/mtd1", LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock_child(sys_dev(2).c_str(), LOCK_EX | LOCK_NB), 0); // another partition
    // Another process started by the launcher.
    Launched busy = launch({"--flash", image_, "--parts", kTable, "--nodes", "sub", "--", "flock",
                            "-n", "-E", "7", sys_dev(1), "true"});
    EXPECT_TRUE(WIFEXITED(busy.status) && WEXITSTATUS(busy.status) == 7) << busy.err;
    // Turns the exclusive lock into a shared one on the same descriptor, without unlocking first.
    // Other readers then get in, while an exclusive request still fails.
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    EXPECT_EQ(sysfs_flock_child("/dev/mtd/1", LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(sysfs_flock_child("/dev/mtd/1", LOCK_EX | LOCK_NB), 1);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(sysfs_flock_child("/dev/mtd/1", LOCK_EX | LOCK_NB), 0); // released by close
    close(dev);

    std::vector<std::string> mine;
    // Keeps the parent's lines only: its flock calls block, while those of the children all have
    // LOCK_NB. Opens are logged under their full path and do not contain "sys-mtd1".
    for (const std::string &l : log())
        if (l.find("sys-mtd1") != std::string::npos && l.find("LOCK_NB") == std::string::npos)
            mine.push_back(l);
    EXPECT_EQ(mine, (std::vector<std::string>{"flock sys-mtd1 LOCK_EX = 0",
                                              "flock sys-mtd1 LOCK_SH = 0", "close sys-mtd1 = 0"}));
}

// none: no /sys; denied: the entry is there but not this process's to
// open (mode 0400, a user that is not root); a missing partition stays
// ENOENT.
TEST_F(Sim, SysfsAbsentOrDeniedBySetting) {
    struct Case {
        const char *setting, *err;
    } cases[] = {{"none", "ENOENT"}, {"denied", "EACCES"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        unlink(log_.c_str());
        ASSERT_EQ(start(kTable, {{"MTDSIM_SYSFS", c.setting}}), 0);
        EXPECT_EQ(res(open(sys_dev(1).c_str(), O_RDONLY)), c.err);
        errno = 0;
        EXPECT_EQ(fopen(sys_dev(0).c_str(), "r"), nullptr);
        EXPECT_EQ(errno, strcmp(c.err, "ENOENT") ? EACCES : ENOENT);
        // A partition that does not exist is ENOENT under both settings, so "denied" does not hide
        // which partitions there are.
        EXPECT_EQ(res(open(sys_dev(7).c_str(), O_RDONLY)), "ENOENT");
        const std::string e = c.err;
        EXPECT_EQ(log(),
                  (std::vector<std::string>{"open /sys/class/mtd/mtd1/dev O_RDONLY = " + e,
                                            "open /sys/class/mtd/mtd0/dev O_RDONLY = " + e,
                                            "open /sys/class/mtd/mtd7/dev O_RDONLY = ENOENT"}));
    }
    // The loop above leaves MTDSIM_SYSFS=denied in the environment that the launcher inherits. The
    // first round can only print 90:4 if the launcher puts its own setting in place of it.
    for (bool sysfs : {true, false}) {
        SCOPED_TRACE(sysfs);
        std::vector<std::string> args = {"--flash", image_, "--parts", kTable};
        if (!sysfs)
            args.push_back("--no-sysfs");
        args.insert(args.end(), {"--", "cat", sys_dev(2)});
        Launched r = launch(args);
        EXPECT_EQ(r.out, sysfs ? "90:4\n" : "");
        EXPECT_EQ(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0, sysfs) << r.err;
    }
}

TEST_F(Sim, SysfsOpensAreTheirOwnFaultKindAndCountForPowerCuts) {
    ASSERT_EQ(start(kTable, {{"MTDSIM_FAULTS", "sysfs#2=EIO,open#1=EACCES,flock#1=EINTR"}}), 0);
    int a = open(sys_dev(1).c_str(), O_RDONLY);
    EXPECT_GE(a, 0);
    EXPECT_EQ(res(open(sys_dev(1).c_str(), O_RDONLY)), "EIO");
    // Two sysfs opens came before, yet the fault for open#1 hits here, so they are not counted as
    // device opens. The flock fault below shows that kind is shared with the sysfs descriptors.
    EXPECT_EQ(res(open("/dev/mtd1", O_RDWR)), "EACCES"); // the first device open
    EXPECT_EQ(res(flock(a, LOCK_EX)), "EINTR");
    EXPECT_EQ(flock(a, LOCK_EX), 0);
    close(a);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "open /sys/class/mtd/mtd1/dev O_RDONLY = ok",
                         "open /sys/class/mtd/mtd1/dev O_RDONLY = EIO",
                         "open /dev/mtd1 O_RDWR = EACCES",
                         "flock sys-mtd1 LOCK_EX = EINTR",
                         "flock sys-mtd1 LOCK_EX = 0",
                         "close sys-mtd1 = 0",
                     }));

    // The sysfs open is operation 1, its flock 2, the device open 3.
    struct Case {
        const char *cut;
        std::vector<std::string> lines;
    } cases[] = {
        {"1:before", {"cut"}},
        {"2:after",
         {"open /sys/class/mtd/mtd1/dev O_RDONLY = ok", "flock sys-mtd1 LOCK_EX = 0", "cut"}},
        {"3:before",
         {"open /sys/class/mtd/mtd1/dev O_RDONLY = ok", "flock sys-mtd1 LOCK_EX = 0", "cut"}},
    };
    // "2:after" and "3:before" leave the same log: the device open never happens in the first and
    // is not logged in the second.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cut);
        unlink(log_.c_str());
        ASSERT_EQ(start(kTable, {{"MTDSIM_CUT", c.cut}}), 0);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(sys_dev(1).c_str(), O_RDONLY);
            flock(fd, LOCK_EX);
            open("/dev/mtd1", O_RDWR);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(log(), c.lines);
    }
    // The killed holder's lock went with it.
    EXPECT_EQ(sysfs_flock_child(nullptr, LOCK_EX | LOCK_NB), 0);
}

// --- writev and stdio ----------------------------------------------------------------

TEST_F(Sim, WritevIsOneWritePerBufferAsTheKernelLoopsOverThem) {
    const std::string a(9, 'a'), b(30, 'b'), c(1, 'c');
    const std::string half(kPage / 2, 'h'), full(kPage, 'f');
    struct Case {
        const char *what;
        Env env;
        int flags;
        off_t at;
        std::vector<std::string> bufs;
        const char *want;
        std::vector<std::string> lines; // after the seek
        std::string stored;             // the bytes at `at` afterwards (then 0xFF)
    } cases[] = {
        {"three buffers",
         {},
         O_RDWR,
         0,
         {a, b, c},
         "40",
         {"write mtd1 0 9 = 9", "write mtd1 9 30 = 30", "write mtd1 39 1 = 1"},
         a + b + c},
        {"an empty buffer is written too",
         {},
         O_RDWR,
         3,
         {a, "", c},
         "10",
         {"write mtd1 3 9 = 9", "write mtd1 12 0 = 0", "write mtd1 12 1 = 1"},
         a + c},
        {"a short write stops it",
         {{"MTDSIM_FAULTS", "write#2=short:3"}},
         O_RDWR,
         0,
         {a, b, c},
         "12",
         {"write mtd1 0 9 = 9", "write mtd1 9 30 = 3"},
         a + b.substr(0, 3)},
        {"a failed write after one that worked",
         {{"MTDSIM_FAULTS", "write#2=EIO"}},
         O_RDWR,
         0,
         {a, b, c},
         "9",
         {"write mtd1 0 9 = 9", "write mtd1 9 30 = EIO"},
         a},
        {"the first write failing",
         {{"MTDSIM_FAULTS", "write#1=ENOSPC"}},
         O_RDWR,
         0,
         {a, b},
         "ENOSPC",
         {"write mtd1 0 9 = ENOSPC"},
         ""},
        {"the partition end",
         {},
         O_RDWR,
         kBlock - 5,
         {"123", "4567", "8"},
         "5",
         {"write mtd1 65531 3 = 3", "write mtd1 65534 4 = 2"},
         "12345"},
        {"all empty", {}, O_RDWR, 0, {"", ""}, "0", {}, ""},
        {"all empty, read-only", {}, O_RDONLY, 0, {""}, "EBADF", {}, ""},
        {"read-only", {}, O_RDONLY, 0, {a}, "EBADF", {"write mtd1 0 9 = EBADF"}, ""},
        {"nand: whole pages each",
         nand(),
         O_RDWR,
         0,
         {full, full},
         "4096",
         {"write mtd1 0 2048 = 2048", "write mtd1 2048 2048 = 2048"},
         full + full},
        {"nand: two halves are two refused writes",
         nand(),
         O_RDWR,
         0,
         {half, half},
         "EINVAL",
         {"write mtd1 0 1024 = EINVAL"},
         ""},
    };
    // Each buffer is a separate write, and the result is the sum so far. A short or failed one
    // ends the loop, and an error is reported only if nothing was written before it. At the
    // partition end, 3 bytes at 65531 and 2 of the next 4 make 5, and the last buffer is not
    // tried.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(image_.c_str());
        unlink((image_ + ".pages").c_str());
        ASSERT_EQ(start(kTable, c.env), 0);
        int fd = open("/dev/mtd1", c.flags);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, c.at, SEEK_SET), c.at);
        std::vector<iovec> iov;
        for (const std::string &buf : c.bufs)
            iov.push_back({const_cast<char *>(buf.data()), buf.size()});
        // Removed after the open and the seek, so the log holds the lines of the writev alone.
        unlink(log_.c_str());
        EXPECT_EQ(res(writev(fd, iov.data(), static_cast<int>(iov.size()))), c.want);
        EXPECT_EQ(log(), c.lines);
        close(fd);
        // One byte more than was stored, to see that the flash behind it is still erased, but not
        // past the partition: at 65531 only 5 bytes are left, and the next one would belong to
        // cfg.
        size_t room = std::min<size_t>(c.stored.size() + 1, kBlock - c.at);
        EXPECT_EQ(image_at(kDevInfo + c.at, room), (c.stored + "\xff").substr(0, room));
    }
    // Refused before any write, without a line.
    ASSERT_EQ(start(), 0);
    int fd = open("/dev/mtd1", O_RDWR);
    iovec one = {const_cast<char *>("x"), 1};
    unlink(log_.c_str());
    volatile int negative = -1; // out of the compiler's sight
    EXPECT_EQ(res(writev(fd, &one, negative)), "EINVAL");
    std::vector<iovec> many(IOV_MAX + 1, one);
    EXPECT_EQ(res(writev(fd, many.data(), IOV_MAX + 1)), "EINVAL");
    // The lengths add up to more than an ssize_t can hold. The buffers are far smaller than they
    // claim, so the sum has to be refused before any byte is read from them.
    iovec huge[2] = {{const_cast<char *>("x"), SSIZE_MAX}, {const_cast<char *>("y"), 2}};
    EXPECT_EQ(res(writev(fd, huge, 2)), "EINVAL");
    EXPECT_TRUE(log().empty());
    close(fd);
}

TEST_F(Sim, MessagesOnADeviceThatBecameStderrLandOnTheFlash) {
    ASSERT_EQ(start(), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // open returns the lowest free number, so with 2 closed the device becomes standard error.
        // The exit status checks that it did.
        close(2);
        int fd = open("/dev/mtd1", O_RDWR);
        iovec msg[3] = {{const_cast<char *>("tool: "), 6},
                        {const_cast<char *>("Writing to mtd failed"), 21},
                        {const_cast<char *>("\n"), 1}};
        ssize_t r = writev(2, msg, 3);
        // A stdio stream on a node writes through the stand-in too.
        FILE *f = fopen("/dev/mtd2", "r+");
        // The text stays in the stdio buffer until fclose, so the write to the flash happens there
        // and an error would come from its result. _exit does not flush, which makes the close
        // necessary.
        bool ok = f && fputs("stream", f) >= 0 && fclose(f) == 0;
        _exit(fd == 2 && r == 28 && ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The three parts have 6, 21 and 1 bytes, so 28 in all, and the byte after them is still
    // erased. The offsets 0, 6 and 27 in the log lines below follow from these lengths.
    EXPECT_EQ(image_at(kDevInfo, 29), "tool: Writing to mtd failed\n\xff");
    EXPECT_EQ(image_at(kCfg, 7), "stream\xff");
    std::vector<std::string> lines = log();
    for (const char *line : {"write mtd1 0 6 = 6", "write mtd1 6 21 = 21", "write mtd1 27 1 = 1",
                             "write mtd2 0 6 = 6"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

} // namespace
