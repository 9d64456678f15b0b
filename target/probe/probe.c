/*
 * Runs as /init in the malta VM and reports, one "PROBE ..." line each,
 * what the kernel's MTD character driver does with the requests mtdtext
 * makes: open modes, MEMGETINFO, MEMERASE edge cases, reads and writes at
 * and past the end, lseek past the end, and whether programming over
 * unerased data ANDs bits like real NOR.  target/probe/run-probe parses it.
 *
 * Kernel command line words it reads (the kernel hands unknown name=value
 * words to init as environment variables):
 *   PROBE_PHASE=measure   (default) run every check, then leave a marker
 *                         in the dev_info partition and power off
 *   PROBE_PHASE=readback  only print what the start of dev_info holds
 *   PROBE_TOKEN=word      goes into the marker, so the host can tell a
 *                         marker that survived from a stale one
 *
 * The guest has no userland at all, so this mounts /proc and /dev itself.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_MTD 16
#define MARKER_PREFIX "PROBE-MARKER:"

struct part {
    int num;
    char name[64];
    struct mtd_info_user info;
    int have_info;
};

static struct part parts[MAX_MTD];
static int nparts;

static void out(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("PROBE ", stdout);
    vprintf(fmt, ap);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(ap);
}

/* "ok" or "-1 EACCES"-style result of a call that returns 0/-1. */
static const char *res(int rc) {
    static char buf[64];
    if (rc >= 0)
        snprintf(buf, sizeof buf, "ok");
    else
        snprintf(buf, sizeof buf, "-1 %s", strerrorname_np(errno) ? strerrorname_np(errno) : "?");
    return buf;
}

/* Byte count or "-1 ERRNO" of a read/write/lseek. */
static const char *cnt(long long n) {
    static char buf[64];
    if (n >= 0)
        snprintf(buf, sizeof buf, "%lld", n);
    else
        snprintf(buf, sizeof buf, "-1 %s", strerrorname_np(errno) ? strerrorname_np(errno) : "?");
    return buf;
}

static void dump_file(const char *path, const char *tag) {
    char line[1024];
    FILE *f = fopen(path, "r");
    if (!f) {
        out("%s: cannot open %s: %s", tag, path, strerrorname_np(errno));
        return;
    }
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        out("%s: %s", tag, line);
    }
    fclose(f);
}

static void read_proc_mtd(void) {
    char line[256];
    FILE *f = fopen("/proc/mtd", "r");
    if (!f)
        return;
    while (fgets(line, sizeof line, f) && nparts < MAX_MTD) {
        struct part *p = &parts[nparts];
        unsigned size, es;
        char name[64];
        /* mtd3: 00010000 00010000 "cfg" */
        if (sscanf(line, "mtd%d: %x %x \"%63[^\"]\"", &p->num, &size, &es, name) == 4) {
            snprintf(p->name, sizeof p->name, "%s", name);
            nparts++;
        }
    }
    fclose(f);
}

static struct part *find(const char *name) {
    for (int i = 0; i < nparts; i++)
        if (strcmp(parts[i].name, name) == 0)
            return &parts[i];
    return NULL;
}

static int open_mtd(const struct part *p, int ro_node, int flags) {
    char path[32];
    snprintf(path, sizeof path, "/dev/mtd%d%s", p->num, ro_node ? "ro" : "");
    return open(path, flags);
}

static const char *exists(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0)
        return "absent";
    return S_ISCHR(st.st_mode) ? "char" : S_ISBLK(st.st_mode) ? "block" : "other";
}

static int erase(int fd, uint32_t start, uint32_t length) {
    struct erase_info_user e = {.start = start, .length = length};
    return ioctl(fd, MEMERASE, &e);
}

static long long pread_n(int fd, void *buf, size_t n, off_t at) {
    if (lseek(fd, at, SEEK_SET) < 0)
        return -1;
    return read(fd, buf, n);
}

static long long pwrite_n(int fd, const void *buf, size_t n, off_t at) {
    if (lseek(fd, at, SEEK_SET) < 0)
        return -1;
    return write(fd, buf, n);
}

/* How many bytes of buf[0..n) equal v. */
static size_t count_eq(const unsigned char *buf, size_t n, unsigned char v) {
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        k += buf[i] == v;
    return k;
}

static void probe_info(void) {
    char path[32];
    for (int i = 0; i < nparts; i++) {
        struct part *p = &parts[i];
        int fd = open_mtd(p, 1, O_RDONLY);
        if (fd < 0) {
            out("info mtd%d name=\"%s\" open_ro=%s", p->num, p->name, res(-1));
            continue;
        }
        unsigned char head[8] = {0};
        long long got = read(fd, head, sizeof head);
        out("head mtd%d read=%s bytes=%02x%02x%02x%02x%02x%02x%02x%02x", p->num, cnt(got), head[0],
            head[1], head[2], head[3], head[4], head[5], head[6], head[7]);
        if (ioctl(fd, MEMGETINFO, &p->info) == 0) {
            p->have_info = 1;
            out("info mtd%d name=\"%s\" type=%u flags=0x%x size=0x%x erasesize=0x%x "
                "writesize=%u oobsize=%u",
                p->num, p->name, p->info.type, p->info.flags, p->info.size, p->info.erasesize,
                p->info.writesize, p->info.oobsize);
        } else {
            out("info mtd%d name=\"%s\" memgetinfo=%s", p->num, p->name, res(-1));
        }
        close(fd);
        snprintf(path, sizeof path, "/dev/mtd%d", p->num);
        out("node %s=%s", path, exists(path));
        snprintf(path, sizeof path, "/dev/mtd%dro", p->num);
        out("node %s=%s", path, exists(path));
        snprintf(path, sizeof path, "/dev/mtd/%d", p->num);
        out("node %s=%s", path, exists(path));
        snprintf(path, sizeof path, "/dev/mtdblock%d", p->num);
        out("node %s=%s", path, exists(path));
    }
}

/* A partition the kernel (or mtdparts "ro") made read-only. */
static void probe_readonly(const struct part *p) {
    int fd;
    const char *n = p->name;

    fd = open_mtd(p, 0, O_RDWR);
    out("ro %s open_rdwr=%s", n, res(fd));
    if (fd >= 0)
        close(fd);
    fd = open_mtd(p, 0, O_WRONLY);
    out("ro %s open_wronly=%s", n, res(fd));
    if (fd >= 0)
        close(fd);
    fd = open_mtd(p, 0, O_RDONLY);
    out("ro %s open_rdonly=%s", n, res(fd));
    if (fd >= 0) {
        out("ro %s erase_on_rdonly_fd=%s", n, res(erase(fd, 0, p->info.erasesize)));
        close(fd);
    }
}

/* Every write-side check, on a writable partition whose contents may be lost. */
static void probe_writable(const struct part *p) {
    const char *n = p->name;
    uint32_t size = p->info.size, es = p->info.erasesize;
    unsigned char *buf = malloc(size);
    unsigned char pat[16];
    long long r;
    int fd, fd2;

    if (!buf)
        return;

    fd = open_mtd(p, 0, O_RDWR);
    out("rw %s open_rdwr=%s", n, res(fd));
    if (fd < 0) {
        free(buf);
        return;
    }

    /* MEMERASE argument checks */
    out("rw %s erase_unaligned_start=%s", n, res(erase(fd, es / 2, es)));
    out("rw %s erase_unaligned_length=%s", n, res(erase(fd, 0, es / 2)));
    out("rw %s erase_at_end=%s", n, res(erase(fd, size, es)));
    out("rw %s erase_runs_past_end=%s", n, res(erase(fd, size - es, 2 * es)));
    out("rw %s erase_length_0=%s", n, res(erase(fd, 0, 0)));
    fd2 = open_mtd(p, 0, O_RDONLY);
    out("rw %s erase_on_rdonly_fd=%s", n, res(fd2 < 0 ? fd2 : erase(fd2, 0, es)));
    if (fd2 >= 0)
        close(fd2);
    fd2 = open_mtd(p, 1, O_RDONLY);
    out("rw %s erase_on_ro_node=%s", n, res(fd2 < 0 ? fd2 : erase(fd2, 0, es)));
    if (fd2 >= 0)
        close(fd2);
    fd2 = open_mtd(p, 1, O_RDWR);
    out("rw %s open_ro_node_rdwr=%s", n, res(fd2));
    if (fd2 >= 0)
        close(fd2);

    /* Erase everything, then all of it must read 0xFF */
    out("rw %s erase_all=%s", n, res(erase(fd, 0, size)));
    memset(buf, 0, size);
    r = pread_n(fd, buf, size, 0);
    out("rw %s read_all=%s ff_bytes=%zu", n, cnt(r), r > 0 ? count_eq(buf, (size_t)r, 0xff) : 0);

    /* Second program without an erase: real NOR can only clear bits (AND) */
    memset(pat, 0x0f, sizeof pat);
    r = pwrite_n(fd, pat, sizeof pat, 0);
    out("rw %s write_0x0f=%s", n, cnt(r));
    memset(pat, 0xf0, sizeof pat);
    r = pwrite_n(fd, pat, sizeof pat, 0);
    out("rw %s write_0xf0_over_0x0f=%s", n, cnt(r));
    memset(pat, 0xaa, sizeof pat);
    r = pread_n(fd, pat, sizeof pat, 0);
    out("rw %s reread=%s first_byte=0x%02x (0x00 = AND like NOR, 0xf0 = overwrite)", n, cnt(r),
        pat[0]);

    /* Erasing one block leaves the next alone */
    if (size >= 2 * es) {
        memset(buf, 0x5a, 16);
        pwrite_n(fd, buf, 16, es);
        erase(fd, 0, es);
        r = pread_n(fd, pat, 1, 0);
        out("rw %s after_erase_block0 byte0=0x%02x", n, pat[0]);
        r = pread_n(fd, pat, 1, es);
        out("rw %s after_erase_block0 block1_byte0=0x%02x", n, pat[0]);
    }

    /* A write across an erase-block boundary */
    if (size >= 2 * es) {
        erase(fd, 0, 2 * es);
        memset(buf, 0x3c, 32);
        r = pwrite_n(fd, buf, 32, es - 16);
        memset(buf, 0, 32);
        long long r2 = pread_n(fd, buf, 32, es - 16);
        out("rw %s write_across_blocks=%s readback=%s match=%zu/32", n, cnt(r), cnt(r2),
            count_eq(buf, 32, 0x3c));
    }

    /* Reads at and past the end */
    r = pread_n(fd, buf, 16, size);
    out("rw %s read_at_end=%s", n, cnt(r));
    r = pread_n(fd, buf, 16, size - 8);
    out("rw %s read_16_at_end_minus_8=%s", n, cnt(r));
    r = pread(fd, buf, 16, (off_t)size + 4096);
    out("rw %s pread_past_end=%s", n, cnt(r));
    r = pread(fd, buf, 16, size - 4);
    out("rw %s pread_16_at_end_minus_4=%s", n, cnt(r));

    /* Writes at and past the end */
    memset(pat, 0x00, sizeof pat);
    r = pwrite_n(fd, pat, 16, size);
    out("rw %s write_at_end=%s", n, cnt(r));
    r = pwrite_n(fd, pat, 16, size - 8);
    out("rw %s write_16_at_end_minus_8=%s", n, cnt(r));
    r = pwrite(fd, pat, 16, (off_t)size + 4096);
    out("rw %s pwrite_past_end=%s", n, cnt(r));
    r = pwrite_n(fd, pat, 0, 0);
    out("rw %s write_0_bytes=%s", n, cnt(r));
    r = pwrite(fd, pat, 4, 64);
    out("rw %s pwrite_4_at_64=%s", n, cnt(r));

    /* lseek */
    out("rw %s lseek_end_0=%s", n, cnt(lseek(fd, 0, SEEK_END)));
    out("rw %s lseek_set_size=%s", n, cnt(lseek(fd, size, SEEK_SET)));
    out("rw %s lseek_set_size_plus_1=%s", n, cnt(lseek(fd, (off_t)size + 1, SEEK_SET)));
    out("rw %s lseek_set_minus_1=%s", n, cnt(lseek(fd, -1, SEEK_SET)));
    out("rw %s lseek_cur_plus_8_from_0=%s", n,
        cnt((lseek(fd, 0, SEEK_SET), lseek(fd, 8, SEEK_CUR))));

    /* Leave it erased for whoever comes next */
    erase(fd, 0, size);
    close(fd);
    free(buf);
}

static void write_marker(const struct part *p, const char *token) {
    char marker[128];
    int fd = open_mtd(p, 0, O_RDWR);
    int len = snprintf(marker, sizeof marker, MARKER_PREFIX "%s", token);
    if (fd < 0) {
        out("marker open=%s", res(-1));
        return;
    }
    out("marker erase=%s", res(erase(fd, 0, p->info.erasesize)));
    out("marker write=%s text=%s", cnt(pwrite_n(fd, marker, (size_t)len + 1, 0)), marker);
    close(fd);
}

static void read_marker(const struct part *p) {
    char buf[128];
    int fd = open_mtd(p, 0, O_RDONLY);
    long long r;
    if (fd < 0) {
        out("readback open=%s", res(-1));
        return;
    }
    r = pread_n(fd, buf, sizeof buf - 1, 0);
    close(fd);
    if (r < 0) {
        out("readback read=%s", cnt(r));
        return;
    }
    buf[r] = 0;
    if (strncmp(buf, MARKER_PREFIX, strlen(MARKER_PREFIX)) == 0)
        out("readback text=%s", buf);
    else
        out("readback no-marker first_byte=0x%02x", (unsigned char)buf[0]);
}

int main(void) {
    const char *phase = getenv("PROBE_PHASE");
    const char *token = getenv("PROBE_TOKEN");
    struct part *p;

    if (!phase)
        phase = "measure";
    if (!token)
        token = "none";

    mkdir("/proc", 0755);
    mkdir("/dev", 0755);
    /* Does the kernel mount devtmpfs on an initramfs by itself? */
    out("before_mount /dev/console=%s /dev/mtd0=%s", exists("/dev/console"), exists("/dev/mtd0"));
    out("mount_proc=%s", res(mount("proc", "/proc", "proc", 0, NULL)));
    out("mount_devtmpfs=%s", res(mount("devtmpfs", "/dev", "devtmpfs", 0, NULL)));
    /* Keep kernel messages from splitting our lines; power-off still shows */
    klogctl(8, NULL, 1);

    out("phase=%s", phase);
    dump_file("/proc/uptime", "uptime");
    dump_file("/proc/cmdline", "cmdline");
    dump_file("/proc/mtd", "proc_mtd");
    read_proc_mtd();
    probe_info();

    if (strcmp(phase, "readback") == 0) {
        p = find("dev_info");
        if (p)
            read_marker(p);
    } else {
        char line[256];
        FILE *f = fopen("/proc/cpuinfo", "r");
        while (f && fgets(line, sizeof line, f)) {
            line[strcspn(line, "\n")] = 0;
            if (strncmp(line, "cpu model", 9) == 0 || strncmp(line, "isa", 3) == 0)
                out("cpuinfo: %s", line);
        }
        if (f)
            fclose(f);

        for (int i = 0; i < nparts; i++) {
            p = &parts[i];
            if (!p->have_info)
                continue;
            /* The CFI partitions other than dev_info are left as they are */
            if (!(p->info.flags & MTD_WRITEABLE))
                probe_readonly(p);
            else if (p->info.type == MTD_RAM)
                probe_writable(p);
        }
        p = find("dev_info");
        if (p && p->have_info) {
            probe_writable(p);
            write_marker(p, token);
        } else {
            out("no dev_info partition");
        }
    }

    dump_file("/proc/uptime", "uptime");
    out("done");
    sync();
    reboot(RB_POWER_OFF);
    out("reboot returned %s", res(-1));
    for (;;)
        pause();
}
