// The target VM's /init: runs the case table against the real MTD driver
// (or, with mtdtext.stress= or mtdtext.image=, the stress program or the
// image boot below).
//
// The kernel command line names the layout ("mtdtext.layout=one", given as
// mtdparts= too, and nandsim.* words for a NAND layout) and the boot ("mtdtext.phase=1" runs the
// cases that set their own flash, "2" those that continue after a power cycle). For each case it
// lays the initial bytes into the writable partitions through the MTD ioctls, runs /mtdtext, and
// prints what happened (report.h); the host compares. Then it powers the VM off. Plain C library:
// static, uClibc.

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "case_table.h"
#include "device_io.h"
#include "escape.h"
#include "report.h"
#include "spawn.h"
#include "vm_init.h"

namespace {

constexpr const char tool[] = "/mtdtext";
constexpr const char stress_tool[] = "/mtdtext-stress";
constexpr const char table_file[] = "/cases.txt";

void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char *fmt, ...) {
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0)
        write(1, line,
              static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

[[noreturn]] void fatal(const char *why) {
    out("@@ FATAL %s (errno %d)\n", why, errno);
    support::vm_power_off();
}

// The value of "key=" on the kernel command line.
bool cmdline_value(const char *key, char *value, size_t size) {
    char line[2048];
    const int fd = open("/proc/cmdline", O_RDONLY);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0)
        return false;
    line[n] = '\0';
    const size_t klen = strlen(key);
    for (char *p = line; (p = strstr(p, key)) != nullptr; p += klen) {
        if ((p == line || p[-1] == ' ') && p[klen] == '=') {
            const char *v = p + klen + 1;
            size_t i = 0;
            while (v[i] && v[i] != ' ' && v[i] != '\n' && i + 1 < size) {
                value[i] = v[i];
                ++i;
            }
            value[i] = '\0';
            return true;
        }
    }
    return false;
}

// The mtd index of the partition called exactly name, from /proc/mtd.
int mtd_index(const char *name, uint32_t *size) {
    FILE *f = fopen("/proc/mtd", "r");
    if (!f)
        return -1;
    char line[512];
    int found = -1;
    while (found < 0 && fgets(line, sizeof line, f)) {
        int index;
        unsigned int sz, erase;
        char quoted[256];
        if (sscanf(line, "mtd%d: %x %x \"%255[^\"]\"", &index, &sz, &erase, quoted) == 4 &&
            !strcmp(quoted, name)) {
            found = index;
            *size = sz;
        }
    }
    fclose(f);
    return found;
}

struct Device {
    int index = -1;
    int fd = -1; // read-write for writable partitions, read-only else
    uint32_t size = 0;
    uint32_t erasesize = 0;
    uint32_t writesize = 1; // NAND: a page; programmed whole, from its start
    uint64_t boot_hash = 0; // read-only partitions: as found at boot
};

bool all_ff(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != 0xff)
            return false;
    return true;
}

// Programs the write units of [from, end) of partition p where want holds
// data: NOR byte runs, NAND whole pages (nandsim refuses a write of part of
// a page). nandsim fails reads of a grave page only once it is programmed:
// an uncorrectable page is programmed even when it stays erased.
bool program(const cases::Layout &l, int p, const Device &d, const uint8_t *want, uint32_t from,
             uint32_t end) {
    const uint32_t w = d.writesize;
    auto data = [&](uint32_t at) {
        return at < end && (!all_ff(want + at, w) || cases::unreadable(&l, p, at, w));
    };
    uint32_t i = from;
    while (i < end) {
        while (i < end && !data(i))
            i += w;
        uint32_t j = i;
        while (data(j))
            j += w;
        if (j > i && (lseek(d.fd, i, SEEK_SET) != static_cast<off_t>(i) ||
                      write(d.fd, want + i, j - i) != static_cast<ssize_t>(j - i)))
            return false;
        i = j;
    }
    return true;
}

// Brings writable partition p to want: blocks already right are left alone,
// the others erased and their data programmed. Uncorrectable NAND pages
// read as noise, so their blocks are always laid again. A bad NAND block
// can't be erased; it is still programmed where it is erased, as nandsim's
// chip is at boot.
bool lay_bytes(const cases::Layout &l, int p, const Device &d, const uint8_t *want,
               uint8_t *scratch) {
    if (!support::read_all(d.fd, scratch, d.size))
        return false;
    bool ok = true;
    for (uint32_t b = 0; ok && b < d.size; b += d.erasesize) {
        const bool noise = cases::unreadable(&l, p, b, d.erasesize);
        if (!noise && !memcmp(scratch + b, want + b, d.erasesize))
            continue;
        loff_t at = b;
        const int bad = l.chip == cases::Chip::nand ? ioctl(d.fd, MEMGETBADBLOCK, &at) : 0;
        if (bad > 0) {
            for (uint32_t pg = b; ok && pg < b + d.erasesize; pg += d.writesize)
                if (noise || memcmp(scratch + pg, want + pg, d.writesize))
                    ok = !noise && all_ff(scratch + pg, d.writesize) &&
                         program(l, p, d, want, pg, pg + d.writesize);
            continue;
        }
        erase_info_user e = {b, d.erasesize};
        ok = bad == 0 && ioctl(d.fd, MEMERASE, &e) == 0 &&
             program(l, p, d, want, b, b + d.erasesize);
    }
    return ok;
}

void print_stream(const char *tag, const char *data, size_t len) {
    const uint64_t h = report::hash(reinterpret_cast<const uint8_t *>(data), len);
    if (len > report::text_max) {
        out("@@ %s %zu %016llx -\n", tag, len, static_cast<unsigned long long>(h));
        return;
    }
    // Four characters at most for each byte, and room for the end.
    char esc[report::text_max * 4 + 5];
    support::escape_into(esc, sizeof esc, reinterpret_cast<const uint8_t *>(data), len);
    out("@@ %s %zu %016llx %s\n", tag, len, static_cast<unsigned long long>(h),
        *esc ? esc : "\"\"");
}

// Runs path with argv (no environment but PATH=/) and collects stderr and
// stdout; killed after timeout_s seconds.
void run_program(const char *path, char **argv, int timeout_s, cases::Bytes &err,
                 cases::Bytes &outp, int *status, int *sig) {
    char *envp[] = {const_cast<char *>("PATH=/"), nullptr};
    support::Launch how;
    how.path = path;
    how.argv = argv;
    how.envp = envp;
    how.merge = false;
    how.timeout_s = timeout_s;
    support::Child child;
    if (!support::child_start(&child, how))
        fatal("can not start a program");
    if (!support::child_wait(&child))
        fatal("no memory");
    err = child.err;
    outp = child.out;
    *status = child.status;
    *sig = child.signal;
}

void run_case(const cases::Case &c, cases::Bytes &err, cases::Bytes &outp, int *status, int *sig) {
    char **argv = static_cast<char **>(calloc(static_cast<size_t>(c.nargs) + 2, sizeof(char *)));
    if (!argv)
        fatal("no memory");
    argv[0] = reinterpret_cast<char *>(c.argv0.data);
    for (int i = 0; i < c.nargs; ++i)
        argv[i + 1] = reinterpret_cast<char *>(c.args[i].data);
    run_program(tool, argv, 60, err, outp, status, sig);
    free(argv);
}

// The stress boot: the concurrency stress program for 2, 4 and 8 writers
// against 2 readers, TRIALS trials of ROUNDS runs per writer, in each mode
// below, its output passed on line by line: on /dev/mtd1 alone; with half
// of the runs chrooted to /jail, whose /dev holds only /dev/mtd/N
// (two-nodes); with half of them in a /jail that has the system's /dev but
// no /sys (half-no-sysfs), or run as the user nobody with the sysfs entry
// mode 0400 (half-no-access). Then, for CONTROLS trials (none when 0), the
// controls that must fail, with 8 writers: two nodes without sysfs, with
// the second half without /sys, and with it unable to open the entry.
struct StressMode {
    const char *name;
    const char *writers;
    const char *args[4];
};

constexpr StressMode stress_modes[] = {
    {"one-node", "2,4,8", {}},
    {"two-nodes", "2,4,8", {"--two-nodes", "chroot:/jail"}},
    {"half-no-sysfs", "2,4,8", {"--same-node", "chroot:/jail", "--half-no-sysfs"}},
    {"half-no-access", "2,4,8", {"--same-node", "chroot:/jail", "--half-no-access"}},
};
constexpr StressMode stress_controls[] = {
    {"control-no-sysfs", "8", {"--two-nodes", "chroot:/jail", "--no-sysfs"}},
    {"control-half-no-sysfs", "8", {"--two-nodes", "chroot:/jail", "--half-no-sysfs"}},
    {"control-half-no-access", "8", {"--two-nodes", "chroot:/jail", "--half-no-access"}},
};

void stress_run(const StressMode &m, const char *trials, const char *rounds) {
    const char *argv[16] = {stress_tool, "--tool",   tool,   "--writers", m.writers, "--readers",
                            "2",         "--trials", trials, "--rounds",  rounds};
    int n = 11;
    for (const char *a : m.args)
        if (a)
            argv[n++] = a;
    argv[n] = nullptr;
    cases::Bytes e, o;
    int status, sig;
    run_program(stress_tool, const_cast<char **>(argv), 900, e, o, &status, &sig);
    const cases::Bytes *streams[] = {&o, &e};
    for (const cases::Bytes *b : streams)
        for (char *line = reinterpret_cast<char *>(b->data), *end; line && *line; line = end) {
            end = strchr(line, '\n');
            if (end)
                *end++ = '\0';
            out("@@ STRESS %s\n", line);
        }
    out("@@ STRESS-EXIT %s %d %d\n", m.name, status, sig);
    free(e.data);
    free(o.data);
}

[[noreturn]] void stress(const char *trials, const char *rounds, const char *controls) {
    for (const StressMode &m : stress_modes)
        stress_run(m, trials, rounds);
    if (strcmp(controls, "0") != 0)
        for (const StressMode &m : stress_controls)
            stress_run(m, controls, rounds);
    out("@@ DONE 0\n");
    support::vm_power_off();
}

// Reads a whole file of the initramfs into a malloc'd buffer, zero-ended.
uint8_t *slurp(const char *path, uint32_t *len) {
    const int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        fatal("can not open a file of the initramfs");
    const uint32_t n = static_cast<uint32_t>(st.st_size);
    uint8_t *buf = static_cast<uint8_t *>(malloc(n + 1));
    if (!buf || !support::read_all(fd, buf, n))
        fatal("can not read a file of the initramfs");
    close(fd);
    buf[n] = 0;
    *len = n;
    return buf;
}

// Partition name, opened read-write, with its MTD information.
int open_part(const char *name, mtd_info_user *info) {
    uint32_t size;
    const int index = mtd_index(name, &size);
    char path[32];
    snprintf(path, sizeof path, "/dev/mtd%d", index);
    const int fd = index < 0 ? -1 : open(path, O_RDWR | O_SYNC);
    if (fd < 0 || ioctl(fd, MEMGETINFO, info) != 0)
        fatal("can not open a partition of the image boot");
    return fd;
}

// Whether the block at offset at is bad (MEMGETBADBLOCK; 0 on NOR).
bool block_bad(int fd, uint32_t at) {
    loff_t o = at;
    const int r = ioctl(fd, MEMGETBADBLOCK, &o);
    if (r < 0)
        fatal("can not ask whether a block is bad");
    return r > 0;
}

// What a flash programmer does: every block erased, then the image's bytes
// written raw from the partition's start; a bad block is left alone (the
// kernel erases none), and its part of the image must be erased bytes.
void program_raw(int fd, const mtd_info_user &info, const uint8_t *data, uint32_t len) {
    for (uint32_t b = 0; b < info.size; b += info.erasesize) {
        uint32_t n = 0; // the image's bytes in this block
        if (b < len)
            n = len - b < info.erasesize ? len - b : info.erasesize;
        if (block_bad(fd, b)) {
            for (uint32_t i = 0; i < n; ++i)
                if (data[b + i] != 0xff)
                    fatal("the image has bytes for a bad block");
            continue;
        }
        erase_info_user e = {b, info.erasesize};
        if (ioctl(fd, MEMERASE, &e) != 0)
            fatal("can not erase a block for the image");
        if (n && (lseek(fd, b, SEEK_SET) != static_cast<off_t>(b) ||
                  write(fd, data + b, n) != static_cast<ssize_t>(n)))
            fatal("can not write the image");
    }
}

// The pages of a NAND partition as nanddump --oob lays them out (each page,
// then its OOB bytes from MEMREADOOB) into dump, in the two ways nanddump
// takes bad blocks that keep every byte's offset: --bb=dumpbad (a bad block
// read as it is, its bad-block marker included) and --bb=padbad (its page
// and OOB bytes all 0xff). Counts the OOB bytes that are not 0xff, and the
// bad blocks.
void dump_pages(int fd, const mtd_info_user &info, bool padbad, uint8_t *dump, uint32_t *oob_set,
                uint32_t *bad) {
    const uint32_t page = info.writesize, oob = info.oobsize;
    bool is_bad = false;
    for (uint32_t p = 0; p < info.size / page; ++p) {
        uint8_t *at = dump + p * (page + oob);
        if (p * page % info.erasesize == 0) {
            is_bad = block_bad(fd, p * page);
            *bad += is_bad;
        }
        if (padbad && is_bad) {
            memset(at, 0xff, page + oob);
            continue;
        }
        mtd_oob_buf ob = {p * page, oob, at + page};
        if (pread(fd, at, page, p * page) != static_cast<ssize_t>(page) ||
            ioctl(fd, MEMREADOOB, &ob) != 0)
            fatal("can not read a page with its OOB bytes");
        for (uint32_t i = 0; i < oob; ++i)
            *oob_set += at[page + i] != 0xff;
    }
}

// The image boot (mtdtext.image=FILE): FILE, an image of dev_info that
// mtdtext-image made on the host, programmed raw as a programmer does, then
// read by mtdtext -r (IMAGE-R). Where a partition "dump" exists too (on the
// NOR flash, dev_info on NAND after a partition "pre"): mtdtext -w stores
// the text of /stamp.txt, and the chip's pages up to dev_info's end are
// dumped as nanddump --oob --bb=dumpbad and --bb=padbad lay them out, one
// dump after the other, into "dump", for the host to read with
// mtdtext-image read --oob.
[[noreturn]] void image_boot(const char *file) {
    out("@@ BOOT image %s\n", file);
    mtd_info_user info;
    const int fd = open_part("dev_info", &info);
    uint32_t len;
    uint8_t *image = slurp(file, &len);
    if (len != info.size)
        fatal("the image is not the size of dev_info");
    program_raw(fd, info, image, len);
    free(image);
    char *read_argv[] = {const_cast<char *>("mtdtext"), const_cast<char *>("-r"), nullptr};
    cases::Bytes e, o;
    int status, sig;
    run_program(tool, read_argv, 60, e, o, &status, &sig);
    out("@@ IMAGE-STATUS %d %d\n", status, sig);
    print_stream("IMAGE-R", reinterpret_cast<const char *>(e.data), e.len);
    free(e.data);
    free(o.data);

    uint32_t size;
    if (mtd_index("dump", &size) >= 0) {
        uint32_t text_len;
        uint8_t *text = slurp("/stamp.txt", &text_len);
        char *write_argv[] = {const_cast<char *>("mtdtext"), const_cast<char *>("-w"),
                              reinterpret_cast<char *>(text), nullptr};
        run_program(tool, write_argv, 60, e, o, &status, &sig);
        out("@@ STAMP-STATUS %d %d\n", status, sig);
        print_stream("STAMP-ERR", reinterpret_cast<const char *>(e.data), e.len);
        free(e.data);
        free(o.data);
        free(text);

        // The chip from its start: the partition "pre" before dev_info, then
        // dev_info, dumped with dumpbad, then again with padbad.
        mtd_info_user pinfo;
        const int pfd = open_part("pre", &pinfo);
        const uint32_t page = info.writesize, oob = info.oobsize;
        const uint32_t dump_len = (pinfo.size + info.size) / page * (page + oob);
        uint8_t *dump = static_cast<uint8_t *>(malloc(2 * size_t{dump_len}));
        if (!dump || page == 0 || pinfo.writesize != page)
            fatal("no memory for the dump");
        uint32_t oob_set = 0, bad = 0;
        const uint32_t pre_len = pinfo.size / page * (page + oob);
        for (int padbad = 0; padbad < 2; ++padbad) {
            uint8_t *d = dump + padbad * dump_len;
            dump_pages(pfd, pinfo, padbad, d, &oob_set, &bad);
            dump_pages(fd, info, padbad, d + pre_len, &oob_set, &bad);
        }
        close(pfd);
        mtd_info_user dinfo;
        const int dfd = open_part("dump", &dinfo);
        if (2 * dump_len > dinfo.size)
            fatal("the dump partition is too small");
        program_raw(dfd, dinfo, dump, 2 * dump_len);
        close(dfd);
        out("@@ DUMP %u %u %u oob-bytes-set=%u bad-blocks=%u\n", dump_len, page, oob, oob_set,
            bad / 2);
        free(dump);
    }
    close(fd);
    out("@@ DONE 0\n");
    support::vm_power_off();
}

// devtmpfs makes /dev/mtdN only; a device whose nodes live at /dev/mtd/N
// is made from the same character devices.
void nodes_move(const cases::Layout &l, const Device *dev, bool to_sub) {
    mkdir("/dev/mtd", 0755);
    for (int p = 0; p < l.nparts; ++p) {
        char flat[32], hidden[32], sub[32];
        snprintf(flat, sizeof flat, "/dev/mtd%d", dev[p].index);
        snprintf(hidden, sizeof hidden, "/dev/.mtd%d", dev[p].index);
        snprintf(sub, sizeof sub, "/dev/mtd/%d", dev[p].index);
        if (to_sub) {
            struct stat st;
            if (stat(flat, &st) != 0 || mknod(sub, S_IFCHR | 0600, st.st_rdev) != 0 ||
                rename(flat, hidden) != 0)
                fatal("can not move a device node to /dev/mtd/N");
        } else if (unlink(sub) != 0 || rename(hidden, flat) != 0) {
            fatal("can not move a device node back");
        }
    }
}

void run_one(const cases::Table &table, const cases::Layout &l, Device *dev, uint8_t *scratch,
             int i, int phase) {
    const cases::Case &c = table.cases[i];
    out("@@ CASE %d\n", i);
    if (phase == 1) {
        uint8_t *before = cases::case_image(&table, &c, false);
        if (!before)
            fatal("no memory");
        for (int p = 0; p < l.nparts; ++p)
            if (!l.parts[p].ro &&
                !lay_bytes(l, p, dev[p], before + cases::part_offset(&l, p), scratch))
                fatal("can not lay the initial bytes");
        free(before);
    }
    if (c.nodes_sub)
        nodes_move(l, dev, true);
    // No /proc at all while the tool runs: the runner keeps its descriptors.
    if (c.no_proc && umount("/proc") != 0)
        fatal("can not unmount /proc");
    cases::Bytes e, o;
    int status, sig;
    run_case(c, e, o, &status, &sig);
    if (c.nodes_sub)
        nodes_move(l, dev, false);
    if (c.no_proc && mount("proc", "/proc", "proc", 0, nullptr) != 0)
        fatal("can not mount /proc again");
    out("@@ STATUS %d %d\n", status, sig);
    print_stream("ERR", reinterpret_cast<const char *>(e.data), e.len);
    print_stream("OUT", reinterpret_cast<const char *>(o.data), o.len);
    free(e.data);
    free(o.data);
    uint8_t *want = cases::case_image(&table, &c, true);
    if (!want)
        fatal("no memory");
    for (int p = 0; p < l.nparts; ++p) {
        if (!support::read_all(dev[p].fd, scratch, dev[p].size))
            fatal("can not read a partition back");
        cases::mask_unreadable(&l, p, scratch);
        const uint64_t h = report::hash(scratch, dev[p].size);
        if (l.parts[p].ro) {
            out("@@ RO %s %s\n", l.parts[p].name, h == dev[p].boot_hash ? "same" : "changed");
            continue;
        }
        out("@@ PART %s %016llx\n", l.parts[p].name, static_cast<unsigned long long>(h));
        // Where it differs from the table's expectation, for the failure
        // message: the host checks the hash.
        const uint8_t *w = want + cases::part_offset(&l, p);
        cases::mask_unreadable(&l, p, want + cases::part_offset(&l, p));
        uint32_t at = 0;
        while (at < dev[p].size && scratch[at] == w[at])
            ++at;
        if (at < dev[p].size) {
            char got[33], exp[33];
            const uint32_t n = dev[p].size - at < 16 ? dev[p].size - at : 16;
            for (uint32_t k = 0; k < n; ++k) {
                snprintf(got + 2 * k, 3, "%02x", scratch[at + k]);
                snprintf(exp + 2 * k, 3, "%02x", w[at + k]);
            }
            out("@@ DIFF %s %u %s %s\n", l.parts[p].name, at, got, exp);
        }
    }
    free(want);
    out("@@ END %d\n", i);
}

} // namespace

int main() {
    support::vm_init_mounts();

    char trials[16], rounds[16] = "10";
    if (cmdline_value("mtdtext.stress", trials, sizeof trials)) {
        cmdline_value("mtdtext.rounds", rounds, sizeof rounds);
        char controls[16] = "0";
        cmdline_value("mtdtext.controls", controls, sizeof controls);
        stress(trials, rounds, controls);
    }

    char image_file[128];
    if (cmdline_value("mtdtext.image", image_file, sizeof image_file))
        image_boot(image_file);

    char layout_name[128] = "", phase_text[8] = "1";
    if (!cmdline_value("mtdtext.layout", layout_name, sizeof layout_name))
        fatal("no mtdtext.layout= on the kernel command line");
    cmdline_value("mtdtext.phase", phase_text, sizeof phase_text);
    const int phase = atoi(phase_text);
    out("@@ BOOT %s %d\n", layout_name, phase);
    // The partition table as this boot sees it, for the record.
    if (FILE *f = fopen("/proc/mtd", "r")) {
        char line[512];
        while (fgets(line, sizeof line, f))
            out("%s", line);
        fclose(f);
    }

    cases::Table table;
    char err[512];
    if (!cases::table_load(table_file, &table, err, sizeof err)) {
        out("@@ FATAL %s\n", err);
        support::vm_power_off();
    }
    int layout = -1;
    for (int i = 0; i < table.nlayouts; ++i)
        if (!strcmp(table.layouts[i].name, layout_name))
            layout = i;
    if (layout < 0)
        fatal("unknown layout");
    const cases::Layout &l = table.layouts[layout];

    Device dev[cases::max_parts];
    uint8_t *scratch = static_cast<uint8_t *>(malloc(l.total));
    if (!scratch)
        fatal("no memory");
    for (int p = 0; p < l.nparts; ++p) {
        Device &d = dev[p];
        d.index = mtd_index(l.parts[p].name, &d.size);
        if (d.index < 0 || d.size != l.parts[p].size)
            fatal("partition missing or of another size in /proc/mtd");
        char path[32];
        snprintf(path, sizeof path, "/dev/mtd%d", d.index);
        d.fd = open(path, l.parts[p].ro ? O_RDONLY : O_RDWR | O_SYNC);
        mtd_info_user info;
        if (d.fd < 0 || ioctl(d.fd, MEMGETINFO, &info) != 0)
            fatal("can not open a partition");
        d.erasesize = info.erasesize;
        d.writesize = info.writesize ? info.writesize : 1;
        const bool nand = info.type == MTD_NANDFLASH || info.type == MTD_MLCNANDFLASH;
        if (nand != (l.chip == cases::Chip::nand) || d.erasesize != l.erasesize() ||
            d.size % d.writesize)
            fatal("a partition is on another kind of flash than the layout says");
        if (l.parts[p].ro) {
            if (!support::read_all(d.fd, scratch, d.size))
                fatal("can not read a read-only partition");
            cases::mask_unreadable(&l, p, scratch);
            d.boot_hash = report::hash(scratch, d.size);
        }
    }

    // Phase 1 runs the cases that set up their own flash, those that a
    // later boot continues from last; phase 2 runs the continuing cases.
    int count = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < table.ncases; ++i) {
            const cases::Case &c = table.cases[i];
            if (c.layout != layout || c.host_only || (c.after >= 0) != (phase == 2))
                continue;
            bool continued = false;
            for (int k = 0; k < table.ncases; ++k)
                continued = continued || table.cases[k].after == i;
            if (continued != (pass == 1))
                continue;
            run_one(table, l, dev, scratch, i, phase);
            ++count;
        }
    }
    out("@@ DONE %d\n", count);
    support::vm_power_off();
}
