// Any bytes as /proc/mtd. First through the table functions one line at a
// time, read from a file as the tool reads the table, checked against a
// plain split at '\n'; then through the real partition lookup, mtd_size and mtd_open, with the MTD
// stand-in linked into this program serving the bytes as /proc/mtd and three partitions behind
// /dev/mtd0..2 and /dev/mtd/0..2.
//
// Run with -close_fd_mask=2: the lookup reports on stderr at every miss.

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "flash.h"
#include "mtd_table.h"
#include "mtdsim.h"

using namespace mtdtext;

namespace {

constexpr const char name[] = "dev_info";
constexpr int partitions = 3;

std::string dir;
int table_fd = -1;

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "mtd_table_fuzz: %s\n", what);
        abort();
    }
}

void cleanup() {
    for (const char *f : {"/flash.img", "/proc_mtd"})
        unlink((dir + f).c_str());
    rmdir(dir.c_str());
}

// The lines the table holds, split without stdio: a last line without its
// newline counts, an empty input has none.
std::vector<std::string> split(const uint8_t *data, size_t size) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < size; ++i)
        if (data[i] == '\n') {
            lines.emplace_back(reinterpret_cast<const char *>(data) + start, i - start);
            start = i + 1;
        }
    if (start < size)
        lines.emplace_back(reinterpret_cast<const char *>(data) + start, size - start);
    return lines;
}

void line_functions(const std::vector<std::string> &want) {
    const int fd = open((dir + "/proc_mtd").c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "table file");
    TableFile table(fd);
    TableLine line;
    size_t n = 0;
    for (LineRead got; (got = table_line_read(table, line)) == LineRead::line; ++n) {
        check(n < want.size(), "more lines than the table has");
        check(line.len == want[n].size() && !memcmp(line.text, want[n].data(), line.len),
              "line differs");
        check(line.text[line.len] == '\0', "line not terminated");
        int index;
        if (table_line_index(line.text, &index))
            check(!strncmp(line.text, "mtd", 3), "index from a line without mtd");
        uint32_t part_size;
        check(table_line_size(line.text, &part_size) == (strchr(line.text, ' ') != nullptr),
              "size found without a blank, or missed after one");
        (void)strstr(line.text, name);
    }
    check(n == want.size(), "fewer lines than the table has");
    check(table.error == 0, "a read of the table failed");
    close(fd);
}

void lookup(const std::vector<std::string> &lines) {
    // What the first matching lines say, from the plain split.
    uint32_t want_size = 0;
    bool size_found = false, index_found = false;
    int want_index = -1;
    for (const std::string &l : lines) {
        const char *text = l.c_str(); // a NUL inside ends the line
        if (!strstr(text, name))
            continue;
        uint32_t s;
        if (!size_found && table_line_size(text, &s)) {
            size_found = true;
            want_size = s;
        }
        int i;
        if (!index_found && table_line_index(text, &i)) {
            index_found = true;
            want_index = i;
        }
    }

    check(mtd_size(name) == want_size, "mtd_size is not the first matching line's size");
    const int fd = mtd_open(name, O_RDONLY);
    const bool exists = index_found && want_index >= 0 && want_index < partitions;
    check((fd >= 0) == exists,
          "mtd_open did not open exactly the partition of the first matching line");
    if (fd >= 0) {
        mtd_info_user info;
        check(ioctl(fd, MEMGETINFO, &info) == 0, "not a device");
        close(fd);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/mtd_table_fuzz-XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir = tmpl;
    atexit(cleanup);
    table_fd = open((dir + "/proc_mtd").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(table_fd >= 0, "table file");
    setenv("MTDSIM_IMAGE", (dir + "/flash.img").c_str(), 1);
    setenv("MTDSIM_PARTS", "pre:4k,dev_info:4k,post:4k", 1);
    setenv("MTDSIM_ERASESIZE", "4k", 1);
    setenv("MTDSIM_NODES", "both", 1);
    setenv("MTDSIM_PROC", ("file:" + dir + "/proc_mtd").c_str(), 1);
    check(mtdsim_reset() == 0, "stand-in");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = false;
    if (!once) {
        once = true;
        // -close_fd_mask=2 leaves descriptor 2 closed; the tool's messages
        // must not land in whatever file is opened next.
        if (fcntl(2, F_GETFD) < 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0 && null != 2) {
                dup2(null, 2);
                close(null);
            }
        }
    }
    if (size > (1u << 16))
        return 0;
    const std::vector<std::string> lines = split(data, size);
    check(ftruncate(table_fd, 0) == 0, "ftruncate");
    check(pwrite(table_fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite");
    line_functions(lines);
    lookup(lines);
    return 0;
}
