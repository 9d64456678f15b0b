// mtdtext-stress: many writers and readers of the dev_info partition at
// once, then a look at what is left on the flash.
//
//   mtdtext-stress --tool PATH --writers K[,K...] --readers R --trials N
//                  [--rounds M] [--two-nodes|--same-node sim|chroot:DIR
//                  [--no-sysfs|--half-no-sysfs|--half-no-access]] [--verbose]
//
// Each trial lays a known state into the partition through the MTD device
// (a record of an initial text at offset 0, a pattern of other data from
// byte 4096 on), runs K writers that each store their own text M times and
// R readers that read until the writers are done, and then checks that the
// other data is intact, that the record holds one whole writer text, that
// every writer printed only its two lines and that every reader printed a
// whole text. One line per K on stdout; exit status 0 only when all passed.
// With --two-nodes, half of the writers and readers reach the partition
// through a second device node: /dev/mtd/N in a chroot with its own /dev,
// /proc and /sys, or on the host stand-in the node style its environment
// picks. Their locks meet only in the partition's sysfs entry; --no-sysfs
// takes that away, which must let the trials fail. With --same-node the
// half runs on the same node (in a chroot whose /dev is the system's), and
// --half-no-sysfs or --half-no-access takes the sysfs entry from that half
// only: it has no /sys, or may not open the entry (mode 0400, run as a user
// that is not root); the node's lock is then the one both halves share.
// With --two-nodes instead, the halves share no lock: the control.
// It overwrites the whole partition. Plain C library: it runs on the host
// stand-in and, built statically, in the target VM.

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "escape.h"
#include "device_io.h"
#include "spawn.h"

namespace {

constexpr const char partition[] = "dev_info";
// The record's part of block 0; the rest of the partition is other data.
constexpr uint32_t record_region = 4096;
constexpr uint32_t field_size = 8;
constexpr int max_writers = 32;
constexpr int max_children = 64;
// qemu without acceleration is slow; no single run takes nearly this long.
constexpr int run_timeout_s = 120;
constexpr size_t excerpt_size = 160;

// Different lengths, so a record torn between two texts or the AND of two
// writes can not pass for one of them.
constexpr uint32_t text_lengths[] = {5, 40, 300, 903, 17, 128, 611, 77};
constexpr int nlengths = sizeof text_lengths / sizeof text_lengths[0];

enum class Split { none, sim, chroot };
// What the runs see of the sysfs entry: all of them; none (--no-sysfs);
// the second half none, or the entry but not the right to open it.
enum class Sysfs { all, none, half_none, half_denied };

// The user the second half runs as with --half-no-access in a chroot.
constexpr unsigned nobody = 65534;

struct Options {
    const char *tool = nullptr;
    int writers[16];
    int nwriters = 0;
    int readers = 2;
    int trials = 10;
    int rounds = 20;
    Split split = Split::none;
    const char *root = nullptr; // Split::chroot: the directory
    bool same_node = false;     // the second half on the first half's node
    Sysfs sysfs = Sysfs::all;
    bool verbose = false;
};

struct Device {
    int index = -1;
    char path[32];
    uint32_t size = 0;
    uint32_t erasesize = 0;
};

struct Text {
    char *text = nullptr;
    uint32_t len = 0;
    char expect[1024 + 64]; // a writer's output of one run
    size_t expect_len = 0;
};

struct Tally {
    int writes = 0;
    int reads = 0;
    int failed = 0;
    int flash_wrong = 0; // failed trials that left the flash wrong
    int silent = 0;      // of them, those where every run printed what it should
    int first_failed = 0;
    char first_why[1100] = "";
};

[[noreturn]] void usage(const char *why) {
    fprintf(stderr,
            "mtdtext-stress: %s\n"
            "usage: mtdtext-stress --tool PATH --writers K[,K...] --readers R --trials N "
            "[--rounds M] [--two-nodes|--same-node sim|chroot:DIR "
            "[--no-sysfs|--half-no-sysfs|--half-no-access]] [--verbose]\n",
            why);
    exit(2);
}

bool number(const char *s, int lo, int hi, int *v) {
    char *end;
    errno = 0;
    const long n = strtol(s, &end, 10);
    if (errno || end == s || *end || n < lo || n > hi)
        return false;
    *v = static_cast<int>(n);
    return true;
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!strcmp(a, "--verbose")) {
            o.verbose = true;
            continue;
        }
        const Sysfs sysfs = !strcmp(a, "--no-sysfs")         ? Sysfs::none
                            : !strcmp(a, "--half-no-sysfs")  ? Sysfs::half_none
                            : !strcmp(a, "--half-no-access") ? Sysfs::half_denied
                                                             : Sysfs::all;
        if (sysfs != Sysfs::all) {
            if (o.sysfs != Sysfs::all)
                usage("one of --no-sysfs, --half-no-sysfs and --half-no-access");
            o.sysfs = sysfs;
            continue;
        }
        if (i + 1 >= argc)
            usage("an option without its value");
        const char *v = argv[++i];
        if (!strcmp(a, "--tool")) {
            o.tool = v;
        } else if (!strcmp(a, "--writers")) {
            char list[128];
            snprintf(list, sizeof list, "%s", v);
            for (char *save = nullptr, *w = strtok_r(list, ",", &save); w;
                 w = strtok_r(nullptr, ",", &save)) {
                if (o.nwriters == 16 || !number(w, 1, max_writers, &o.writers[o.nwriters++]))
                    usage("--writers takes counts from 1 to 32, comma-separated");
            }
        } else if (!strcmp(a, "--readers")) {
            if (!number(v, 0, max_children - max_writers, &o.readers))
                usage("--readers takes a count from 0 to 32");
        } else if (!strcmp(a, "--trials")) {
            if (!number(v, 1, 100000, &o.trials))
                usage("--trials takes a count of at least 1");
        } else if (!strcmp(a, "--rounds")) {
            if (!number(v, 1, 100000, &o.rounds))
                usage("--rounds takes a count of at least 1");
        } else if (!strcmp(a, "--two-nodes") || !strcmp(a, "--same-node")) {
            if (o.split != Split::none)
                usage("one of --two-nodes and --same-node");
            o.same_node = !strcmp(a, "--same-node");
            if (!strcmp(v, "sim")) {
                o.split = Split::sim;
            } else if (!strncmp(v, "chroot:/", 8) && strlen(v) < 100) {
                o.split = Split::chroot;
                o.root = v + 7;
            } else {
                usage("--two-nodes and --same-node take sim or chroot:DIR, DIR an absolute path");
            }
        } else {
            usage("unknown option");
        }
    }
    if (!o.tool || o.nwriters == 0)
        usage("--tool and --writers are needed");
    if (o.sysfs != Sysfs::all && o.split == Split::none)
        usage("--no-sysfs, --half-no-sysfs and --half-no-access need --two-nodes or --same-node");
    return o;
}

// The first /proc/mtd line that contains the name, as the tool picks it;
// its node is /dev/mtdN, or /dev/mtd/N where that is missing.
bool find_partition(Device *d, char *why, size_t whylen) {
    FILE *f = fopen("/proc/mtd", "r");
    if (!f) {
        snprintf(why, whylen, "can not read /proc/mtd: %s", strerror(errno));
        return false;
    }
    char line[512];
    int index = -1;
    while (index < 0 && fgets(line, sizeof line, f)) {
        int n;
        if (strstr(line, partition) && sscanf(line, "mtd%d:", &n) == 1)
            index = n;
    }
    fclose(f);
    if (index < 0) {
        snprintf(why, whylen, "no %s partition in /proc/mtd", partition);
        return false;
    }
    d->index = index;
    snprintf(d->path, sizeof d->path, "/dev/mtd%d", index);
    int fd = open(d->path, O_RDONLY);
    if (fd < 0 && errno == ENOENT) {
        snprintf(d->path, sizeof d->path, "/dev/mtd/%d", index);
        fd = open(d->path, O_RDONLY);
    }
    if (fd < 0) {
        snprintf(why, whylen, "can not open %s: %s", d->path, strerror(errno));
        return false;
    }
    mtd_info_user info;
    const bool ok = ioctl(fd, MEMGETINFO, &info) == 0;
    close(fd);
    if (!ok) {
        snprintf(why, whylen, "MEMGETINFO on %s: %s", d->path, strerror(errno));
        return false;
    }
    d->size = info.size;
    d->erasesize = info.erasesize;
    if (d->size <= record_region || d->erasesize == 0 || d->size % d->erasesize) {
        snprintf(why, whylen, "%s: size %u, erase size %u: too small for the test", d->path,
                 d->size, d->erasesize);
        return false;
    }
    return true;
}

// The other data; it differs from trial to trial, so bytes left over from
// an earlier trial do not pass.
uint8_t pattern(uint32_t at, int trial) {
    const uint32_t x = at * 2654435761u + static_cast<uint32_t>(trial) * 40503u + 0x9e37u;
    return static_cast<uint8_t>(x >> 24);
}

// Writer k's text: its own letters and its own length.
void make_text(Text *t, int k, const char *tag) {
    t->len = text_lengths[k % nlengths] + static_cast<uint32_t>(k / nlengths);
    t->text = static_cast<char *>(malloc(t->len + 1));
    if (!t->text) {
        fprintf(stderr, "mtdtext-stress: no memory\n");
        exit(2);
    }
    const int head = snprintf(t->text, t->len + 1, "%s%d-", tag, k);
    for (uint32_t i = static_cast<uint32_t>(head); i < t->len; ++i)
        t->text[i] = static_cast<char>('a' + (i * 7 + static_cast<uint32_t>(k) * 3) % 26);
    t->text[t->len] = '\0';
    const int n =
        snprintf(t->expect, sizeof t->expect, "content=%s\nbuf=%x\n", t->text, t->len + 2);
    t->expect_len = static_cast<size_t>(n);
}

// The text the record holds before the writers start: a length no
// writer's text has.
void make_initial(Text *t) {
    static char initial[] = "initial-text-before-the-writers";
    t->text = strdup(initial);
    if (!t->text) {
        fprintf(stderr, "mtdtext-stress: no memory\n");
        exit(2);
    }
    t->len = static_cast<uint32_t>(strlen(initial));
    t->expect_len = 0;
}

void record_lay(uint8_t *at, const Text &t) {
    memset(at, 0, field_size);
    char field[field_size + 1];
    snprintf(field, sizeof field, "%x", t.len + 2);
    memcpy(at, field, strlen(field));
    memcpy(at + field_size, t.text, t.len);
    at[field_size + t.len] = 0;
    at[field_size + t.len + 1] = 0;
}

bool flash_read(const Device &d, uint8_t *buf) {
    const int fd = open(d.path, O_RDONLY);
    if (fd < 0)
        return false;
    const bool ok = support::read_all(fd, buf, d.size);
    close(fd);
    return ok;
}

// Erases the whole partition and writes image; reads it back to be sure.
bool flash_lay(const Device &d, const uint8_t *image, uint8_t *scratch, char *why, size_t whylen) {
    const int fd = open(d.path, O_RDWR | O_SYNC);
    if (fd < 0) {
        snprintf(why, whylen, "can not open %s for writing: %s", d.path, strerror(errno));
        return false;
    }
    erase_info_user e = {0, d.size};
    bool ok = ioctl(fd, MEMERASE, &e) == 0;
    if (!ok)
        snprintf(why, whylen, "MEMERASE of %s: %s", d.path, strerror(errno));
    uint32_t done = 0;
    if (ok && lseek(fd, 0, SEEK_SET) != 0)
        ok = false;
    while (ok && done < d.size) {
        const ssize_t n = write(fd, image + done, d.size - done);
        if (n <= 0) {
            snprintf(why, whylen, "writing %s: %s", d.path, n < 0 ? strerror(errno) : "short");
            ok = false;
        } else {
            done += static_cast<uint32_t>(n);
        }
    }
    if (ok && (!support::read_all(fd, scratch, d.size) || memcmp(scratch, image, d.size))) {
        snprintf(why, whylen, "%s does not read back what was laid into it", d.path);
        ok = false;
    }
    close(fd);
    return ok;
}

// Whether out is one of the texts and a newline.
bool whole_text(const support::Bytes &out, const Text *texts, int n) {
    if (out.len == 0 || out.data[out.len - 1] != '\n')
        return false;
    for (int k = 0; k < n; ++k)
        if (out.len - 1 == texts[k].len && !memcmp(out.data, texts[k].text, texts[k].len))
            return true;
    return false;
}

bool run_ok(const support::Child &c, char *why, size_t whylen, const char *who) {
    if (c.killed)
        snprintf(why, whylen, "%s ran longer than %d s", who, run_timeout_s);
    else if (c.signal)
        snprintf(why, whylen, "%s was killed by signal %d", who, c.signal);
    else if (c.status != 0)
        snprintf(why, whylen, "%s exited with status %d", who, c.status);
    else
        return true;
    return false;
}

// A writer run printed its two lines and nothing else.
bool check_writer(const support::Child &c, const Text &t, const char *who, char *why,
                  size_t whylen) {
    char ex[excerpt_size];
    const support::Bytes &o = c.out;
    if (o.len >= t.expect_len && !memcmp(o.data, t.expect, t.expect_len)) {
        if (o.len == t.expect_len)
            return run_ok(c, why, whylen, who);
        support::escape_into(ex, sizeof ex, o.data + t.expect_len, o.len - t.expect_len);
        snprintf(why, whylen, "%s printed after its two lines: \"%s\"", who, ex);
        return false;
    }
    support::escape_into(ex, sizeof ex, o.data, o.len);
    snprintf(why, whylen, "%s printed %zu bytes, not its two lines: \"%s\"", who, o.len, ex);
    return false;
}

bool check_reader(const support::Child &c, const Text *texts, int n, const char *who, char *why,
                  size_t whylen) {
    if (whole_text(c.out, texts, n))
        return run_ok(c, why, whylen, who);
    char ex[excerpt_size];
    support::escape_into(ex, sizeof ex, c.out.data, c.out.len);
    snprintf(why, whylen, "%s printed %zu bytes, not a whole text: \"%s\"", who, c.out.len, ex);
    return false;
}

// The record at offset 0 holds writer text k, whole: its length field,
// the text and two zero bytes.
bool record_is(const uint8_t *flash, const Text &t) {
    char field[field_size + 1];
    snprintf(field, sizeof field, "%x", t.len + 2);
    uint8_t want[field_size] = {0};
    memcpy(want, field, strlen(field));
    return !memcmp(flash, want, field_size) && !memcmp(flash + field_size, t.text, t.len) &&
           flash[field_size + t.len] == 0 && flash[field_size + t.len + 1] == 0;
}

// What is wrong with the flash after a trial, in why (the other data
// first, then the record); true when nothing is.
bool check_flash(const Device &d, const uint8_t *flash, int trial, const Text *writers, int k,
                 char *why, size_t whylen) {
    why[0] = '\0';
    uint32_t bad = 0, first = 0;
    for (uint32_t i = record_region; i < d.size; ++i) {
        if (flash[i] != pattern(i, trial)) {
            if (bad++ == 0)
                first = i;
        }
    }
    size_t n = 0;
    if (bad)
        n = static_cast<size_t>(
            snprintf(why, whylen,
                     "other data changed: %u of %u bytes differ, first at offset %u (block %u): "
                     "0x%02x, want 0x%02x",
                     bad, d.size - record_region, first, first / d.erasesize, flash[first],
                     pattern(first, trial)));
    for (int w = 0; w < k; ++w)
        if (record_is(flash, writers[w]))
            return bad == 0;
    char ex[excerpt_size];
    support::escape_into(ex, sizeof ex, flash, 48);
    if (n < whylen)
        snprintf(why + n, whylen - n, "%sthe record at offset 0 is not one writer's text: \"%s\"",
                 n ? "; " : "", ex);
    return false;
}

// One way to the partition for the tool runs, one for each half. With two
// nodes, runs on the second one see only /dev/mtd/N: chrooted into a
// directory whose /dev holds nothing else, or on the stand-in with
// MTDSIM_NODES=sub. With the same node, the second half's chroot has the
// system's /dev.
struct Node {
    char name[160] = "";        // the node, as the result line names it
    const char *tool = nullptr; // the tool's path where it runs
    char **envp = nullptr;      // nullptr: this program's own
    const char *root = nullptr; // chrooted there through --in-root
    bool as_nobody = false;     // and run as the user nobody
};

// This program's environment with the stand-in's node style set to nodes
// and its sysfs setting to sysfs (nullptr: the entries are there). Each
// stand-in process sees the nodes and entries its environment names; all
// of them share the image, its lock files and the sysfs lock file.
char **sim_env(const char *nodes, const char *sysfs) {
    size_t n = 0;
    while (environ[n])
        ++n;
    char **env = static_cast<char **>(malloc((n + 3) * sizeof *env));
    if (!env)
        return nullptr;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i)
        if (strncmp(environ[i], "MTDSIM_NODES=", 13) && strncmp(environ[i], "MTDSIM_SYSFS=", 13))
            env[k++] = environ[i];
    env[k++] = const_cast<char *>(nodes);
    if (sysfs)
        env[k++] = const_cast<char *>(sysfs);
    env[k] = nullptr;
    return env;
}

// The chroot of the second half: DIR/dev holds only DIR/dev/mtd/N (a
// second node of the partition's character device), or is the system's
// /dev bound there (the same node); DIR/proc and DIR/sys are the kernel's
// (DIR/sys a second sysfs mount, the same files), DIR/mtdtext is a copy of
// the tool. Without sysfs, DIR/sys stays empty and /sys is unmounted
// outside until the jail is taken down; without sysfs for the half, DIR/sys
// stays empty. With no access for the half, the partition's sysfs entry is
// mode 0400 and the node open to all until the end.
struct Jail {
    const char *dir = nullptr;
    char node[128] = ""; // made here, or the bound system node's name here
    char tool[128] = "";
    int made = 0;      // directories made, in the order of jail_dirs
    bool dev = false;  // /dev bound here, unbound at the end
    bool proc = false; // mounted here, unmounted at the end
    bool sys = false;
    bool sys_taken = false; // /sys unmounted outside
    char entry[64] = "";    // the sysfs entry made 0400, and its mode before
    mode_t entry_mode = 0;
    char opened[32] = ""; // the system's node opened to all, and its mode before
    mode_t opened_mode = 0;
};

constexpr const char *jail_dirs[] = {"", "/dev", "/dev/mtd", "/proc", "/sys"};

bool copy_file(const char *from, const char *to) {
    const int in = open(from, O_RDONLY);
    if (in < 0)
        return false;
    const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    bool ok = out >= 0;
    char buf[16384];
    while (ok) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write(out, buf, static_cast<size_t>(n)) == n;
    }
    close(in);
    if (out >= 0 && close(out) != 0)
        ok = false;
    return ok;
}

void jail_remove(Jail *j) {
    char path[256];
    if (j->entry[0])
        chmod(j->entry, j->entry_mode);
    if (j->opened[0])
        chmod(j->opened, j->opened_mode);
    if (j->dev) {
        snprintf(path, sizeof path, "%s/dev", j->dir);
        umount(path);
    } else if (j->node[0]) {
        unlink(j->node);
    }
    if (j->sys) {
        snprintf(path, sizeof path, "%s/sys", j->dir);
        umount(path);
    }
    if (j->proc) {
        snprintf(path, sizeof path, "%s/proc", j->dir);
        umount(path);
    }
    if (j->tool[0])
        unlink(j->tool);
    for (int i = j->made; i-- > 0;) {
        snprintf(path, sizeof path, "%s%s", j->dir, jail_dirs[i]);
        rmdir(path);
    }
    if (j->sys_taken && mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        printf("stress: can not mount /sys again: %s\n", strerror(errno));
    *j = Jail();
}

// Makes the jail in a directory that does not exist yet, so that nothing
// of the system is mounted over or removed afterwards.
bool jail_make(Jail *j, const Options &o, const Device &d, char *why, size_t whylen) {
    j->dir = o.root;
    char path[256];
    for (const char *sub : jail_dirs) {
        snprintf(path, sizeof path, "%s%s", j->dir, sub);
        if (mkdir(path, 0755) != 0) {
            if (errno == EEXIST)
                snprintf(why, whylen, "%s exists already; the jail needs a new directory", path);
            else
                snprintf(why, whylen, "can not make %s: %s", path, strerror(errno));
            return false;
        }
        ++j->made;
    }
    struct stat st;
    if (stat(d.path, &st) != 0 || !S_ISCHR(st.st_mode)) {
        snprintf(why, whylen, "%s is not a character device", d.path);
        return false;
    }
    const bool denied = o.sysfs == Sysfs::half_denied;
    if (o.same_node) {
        snprintf(path, sizeof path, "%s/dev", j->dir);
        j->dev = mount("/dev", path, nullptr, MS_BIND, nullptr) == 0;
        if (!j->dev) {
            snprintf(why, whylen, "can not bind /dev to %s: %s", path, strerror(errno));
            return false;
        }
        snprintf(j->node, sizeof j->node, "%s%s", j->dir, d.path);
        if (denied) {
            snprintf(j->opened, sizeof j->opened, "%s", d.path);
            j->opened_mode = st.st_mode & 07777;
            if (chmod(d.path, 0666) != 0) {
                snprintf(why, whylen, "can not open %s to all: %s", d.path, strerror(errno));
                j->opened[0] = '\0';
                return false;
            }
        }
    } else {
        snprintf(j->node, sizeof j->node, "%s/dev/mtd/%d", j->dir, d.index);
        if (mknod(j->node, S_IFCHR | (denied ? 0666 : 0600), st.st_rdev) != 0 ||
            (denied && chmod(j->node, 0666) != 0)) {
            snprintf(why, whylen, "can not make %s: %s", j->node, strerror(errno));
            unlink(j->node);
            j->node[0] = '\0';
            return false;
        }
    }
    snprintf(j->tool, sizeof j->tool, "%s/mtdtext", j->dir);
    if (!copy_file(o.tool, j->tool)) {
        snprintf(why, whylen, "can not copy %s to %s: %s", o.tool, j->tool, strerror(errno));
        return false;
    }
    snprintf(path, sizeof path, "%s/proc", j->dir);
    j->proc = mount("proc", path, "proc", 0, nullptr) == 0;
    if (!j->proc) {
        snprintf(why, whylen, "can not mount proc at %s: %s", path, strerror(errno));
        return false;
    }
    if (denied) {
        // One attribute for every sysfs mount of the network namespace.
        snprintf(j->entry, sizeof j->entry, "/sys/class/mtd/mtd%d/dev", d.index);
        if (stat(j->entry, &st) != 0 || chmod(j->entry, 0400) != 0) {
            snprintf(why, whylen, "can not make %s mode 0400: %s", j->entry, strerror(errno));
            j->entry[0] = '\0';
            return false;
        }
        j->entry_mode = st.st_mode & 07777;
    }
    if (o.sysfs == Sysfs::all || denied) {
        snprintf(path, sizeof path, "%s/sys", j->dir);
        j->sys = mount("sysfs", path, "sysfs", 0, nullptr) == 0;
        if (!j->sys) {
            snprintf(why, whylen, "can not mount sysfs at %s: %s", path, strerror(errno));
            return false;
        }
    } else if (o.sysfs == Sysfs::none) {
        if (umount("/sys") == 0) {
            j->sys_taken = true;
        } else if (errno != EINVAL) { // EINVAL: /sys is no mount point
            snprintf(why, whylen, "can not unmount /sys: %s", strerror(errno));
            return false;
        }
    } // Sysfs::half_none: DIR/sys stays empty, /sys stays outside.
    return true;
}

enum Kind { writer, reader };

struct Slot {
    support::Child child;
    Kind kind = writer;
    int index = 0; // writer k or reader r
    int node = 0;  // the node it runs on
    int runs = 0;  // runs finished
    bool running = false;
    char *argv[10] = {};
};

// Sets the slot's command: the tool with -w text or -r, chrooted for a
// node in a jail (as the user nobody where the node says so).
void slot_set(Slot &s, const Node &node, char *text) {
    static char in_root[] = "--in-root", opt_r[] = "-r", opt_w[] = "-w";
    static char self[] = "mtdtext-stress", as_nobody[] = "--as-nobody";
    int n = 0;
    if (node.root) {
        s.argv[n++] = self;
        s.argv[n++] = in_root;
        s.argv[n++] = const_cast<char *>(node.root);
        if (node.as_nobody)
            s.argv[n++] = as_nobody;
    }
    s.argv[n++] = const_cast<char *>(node.tool);
    s.argv[n++] = text ? opt_w : opt_r;
    if (text)
        s.argv[n++] = text;
    s.argv[n] = nullptr;
}

// Starts the slot's run of the tool, both streams into one buffer.
bool slot_start(Slot &s, const Node &node) {
    support::Launch how;
    how.path = node.root ? "/proc/self/exe" : node.tool;
    how.argv = s.argv;
    how.envp = node.envp;
    how.timeout_s = run_timeout_s;
    return support::child_start(&s.child, how);
}

// One trial with k writers; false with why set at the first fault found.
// Writers and readers take the nodes in turn.
bool trial_run(const Options &o, const Device &d, const Node *nodes, int nnodes, int trial, int k,
               Text *texts, uint8_t *image, uint8_t *flash, Tally *tally, char *why,
               size_t whylen) {
    // texts[0..k) are the writers', texts[k] the initial text.
    for (uint32_t i = 0; i < d.size; ++i)
        image[i] = i < record_region ? 0xff : pattern(i, trial);
    record_lay(image, texts[k]);
    if (!flash_lay(d, image, flash, why, whylen))
        return false;

    Slot slots[max_children];
    support::Child *list[max_children];
    const int n = k + o.readers;

    // The tool must see the flash this program laid, on every node: the
    // same device, or the same stand-in image when a preload library
    // serves it.
    for (int v = 0; v < nnodes; ++v) {
        Slot &s = slots[0];
        slot_set(s, nodes[v], nullptr);
        const bool ok = slot_start(s, nodes[v]) && support::child_wait(&s.child);
        bool good = false;
        if (!ok) {
            snprintf(why, whylen, "can not run %s: %s", o.tool, strerror(errno));
        } else if (!run_ok(s.child, why, whylen, "the first reader")) {
        } else if (!whole_text(s.child.out, texts + k, 1)) {
            char ex[excerpt_size];
            support::escape_into(ex, sizeof ex, s.child.out.data, s.child.out.len);
            snprintf(why, whylen,
                     "the tool on %s does not read the text laid into %s; it printed \"%s\"",
                     nodes[v].name, d.path, ex);
        } else {
            good = true;
        }
        support::child_free(&s.child);
        if (!good)
            return false;
        ++tally->reads;
    }

    char first[512] = "";
    int writers_left = k;
    for (int i = 0; i < n; ++i) {
        Slot &s = slots[i];
        s.kind = i < k ? writer : reader;
        s.index = i < k ? i : i - k;
        s.node = s.index % nnodes;
        s.runs = 0;
        slot_set(s, nodes[s.node], s.kind == writer ? texts[i].text : nullptr);
        list[i] = &s.child;
    }
    // Writers first, so the readers' first runs meet them at work.
    for (int i = 0; i < n; ++i) {
        Slot &s = slots[i];
        s.running = slot_start(s, nodes[s.node]);
        if (!s.running) {
            snprintf(first, sizeof first, "can not start %s: %s", o.tool, strerror(errno));
            if (s.kind == writer)
                --writers_left;
        }
    }
    int running = 0;
    for (int i = 0; i < n; ++i)
        running += slots[i].running;
    while (running > 0) {
        if (support::children_poll(list, n, 1000) < 0) {
            snprintf(first, sizeof first, "poll: %s", strerror(errno));
            for (int i = 0; i < n; ++i)
                support::child_stop(&slots[i].child);
            break;
        }
        for (int i = 0; i < n; ++i) {
            Slot &s = slots[i];
            if (!s.running || s.child.pid >= 0)
                continue;
            s.running = false;
            --running;
            ++s.runs;
            char who[224], w[512], on[176] = "";
            if (nnodes > 1)
                snprintf(on, sizeof on, " on %s", nodes[s.node].name);
            if (s.kind == writer) {
                ++tally->writes;
                snprintf(who, sizeof who, "writer %d%s run %d", s.index + 1, on, s.runs);
                if (!check_writer(s.child, texts[s.index], who, w, sizeof w) && !first[0])
                    snprintf(first, sizeof first, "%s", w);
                if (s.runs == o.rounds)
                    --writers_left;
            } else {
                ++tally->reads;
                snprintf(who, sizeof who, "reader %d%s run %d", s.index + 1, on, s.runs);
                if (!check_reader(s.child, texts, k + 1, who, w, sizeof w) && !first[0])
                    snprintf(first, sizeof first, "%s", w);
            }
            const bool again = s.kind == writer ? s.runs < o.rounds : writers_left > 0;
            if (again) {
                s.running = slot_start(s, nodes[s.node]);
                running += s.running;
                if (!s.running && !first[0])
                    snprintf(first, sizeof first, "can not start %s again: %s", o.tool,
                             strerror(errno));
                if (!s.running && s.kind == writer)
                    --writers_left;
            }
        }
    }
    for (int i = 0; i < n; ++i)
        support::child_free(&slots[i].child);

    if (!flash_read(d, flash)) {
        snprintf(why, whylen, "can not read %s back: %s", d.path, strerror(errno));
        return false;
    }
    // The flash first: it is what the device keeps. A fault a run printed
    // follows it.
    char fw[512] = "";
    const bool flash_ok = check_flash(d, flash, trial, texts, k, fw, sizeof fw);
    if (flash_ok && !first[0])
        return true;
    tally->flash_wrong += !flash_ok;
    tally->silent += !flash_ok && !first[0];
    snprintf(why, whylen, "%s%s%s", fw, !flash_ok && first[0] ? "; and " : "", first);
    return false;
}

} // namespace

int main(int argc, char **argv) {
    // A tool run in the jail: --in-root DIR [--as-nobody] PROGRAM ARGS...
    if (argc >= 4 && !strcmp(argv[1], "--in-root")) {
        if (chroot(argv[2]) != 0 || chdir("/") != 0) {
            fprintf(stderr, "mtdtext-stress: can not enter %s: %s\n", argv[2], strerror(errno));
            return 127;
        }
        int a = 3;
        if (!strcmp(argv[a], "--as-nobody") && argc > ++a &&
            (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
            fprintf(stderr, "mtdtext-stress: can not become user %u: %s\n", nobody,
                    strerror(errno));
            return 127;
        }
        if (a >= argc)
            return 127;
        execv(argv[a], argv + a);
        fprintf(stderr, "mtdtext-stress: can not run %s in %s: %s\n", argv[a], argv[2],
                strerror(errno));
        return 127;
    }
    const Options o = parse(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    Device d;
    char why[512];
    if (!find_partition(&d, why, sizeof why)) {
        printf("stress FAIL: %s\n", why);
        return 1;
    }
    uint8_t *image = static_cast<uint8_t *>(malloc(d.size));
    uint8_t *flash = static_cast<uint8_t *>(malloc(d.size));
    if (!image || !flash) {
        printf("stress FAIL: no memory for %u bytes\n", d.size);
        return 1;
    }

    Node nodes[2];
    int nnodes = 1;
    snprintf(nodes[0].name, sizeof nodes[0].name, "%s", d.path);
    nodes[0].tool = o.tool;
    Jail jail;
    char mode[600] = "";
    const char *const sysfs_first = o.sysfs == Sysfs::none ? "MTDSIM_SYSFS=none" : nullptr;
    const char *const sysfs_second = o.sysfs == Sysfs::all           ? nullptr
                                     : o.sysfs == Sysfs::half_denied ? "MTDSIM_SYSFS=denied"
                                                                     : "MTDSIM_SYSFS=none";
    if (o.split == Split::sim) {
        nnodes = 2;
        snprintf(nodes[0].name, sizeof nodes[0].name, "/dev/mtd%d", d.index);
        snprintf(nodes[1].name, sizeof nodes[1].name, o.same_node ? "/dev/mtd%d" : "/dev/mtd/%d",
                 d.index);
        nodes[1].tool = o.tool;
        nodes[0].envp = sim_env("MTDSIM_NODES=dev", sysfs_first);
        nodes[1].envp =
            sim_env(o.same_node ? "MTDSIM_NODES=dev" : "MTDSIM_NODES=sub", sysfs_second);
        if (!nodes[0].envp || !nodes[1].envp) {
            printf("stress FAIL: no memory for the environment\n");
            return 1;
        }
    } else if (o.split == Split::chroot) {
        nnodes = 2;
        if (!jail_make(&jail, o, d, why, sizeof why)) {
            printf("stress FAIL: %s\n", why);
            jail_remove(&jail);
            return 1;
        }
        snprintf(nodes[1].name, sizeof nodes[1].name, "%s", jail.node);
        nodes[1].tool = "/mtdtext";
        nodes[1].root = o.root;
        nodes[1].as_nobody = o.sysfs == Sysfs::half_denied;
    }
    if (nnodes > 1) {
        static const char *const sysfs_words[] = {"", " no-sysfs", " half-no-sysfs",
                                                  " half-no-access"};
        snprintf(mode, sizeof mode, " %s=%s,%s%s", o.same_node ? "same-node" : "two-nodes",
                 nodes[0].name, nodes[1].name, sysfs_words[static_cast<int>(o.sysfs)]);
        // The second half's runs, named apart where the node is the same.
        if (o.sysfs == Sysfs::half_none || o.sysfs == Sysfs::half_denied) {
            const size_t at = strlen(nodes[1].name);
            snprintf(nodes[1].name + at, sizeof nodes[1].name - at, " %s",
                     o.sysfs == Sysfs::half_none ? "without /sys" : "without the entry");
        }
    }

    bool all_ok = true;
    for (int w = 0; w < o.nwriters; ++w) {
        const int k = o.writers[w];
        if (k + o.readers > max_children)
            usage("too many writers and readers together");
        Text texts[max_writers + 1];
        for (int i = 0; i < k; ++i)
            make_text(&texts[i], i, "w");
        make_initial(&texts[k]);

        Tally t;
        for (int trial = 1; trial <= o.trials; ++trial) {
            char tw[1100];
            if (trial_run(o, d, nodes, nnodes, trial, k, texts, image, flash, &t, tw, sizeof tw))
                continue;
            if (t.failed++ == 0) {
                t.first_failed = trial;
                snprintf(t.first_why, sizeof t.first_why, "%s", tw);
            }
            if (o.verbose)
                printf("  K=%d trial %d: %s\n", k, trial, tw);
        }
        if (t.failed) {
            all_ok = false;
            printf("stress FAIL K=%d%s trial=%d: %s (%d of %d trials failed, %d with the flash "
                   "wrong, %d of them with every run's output right)\n",
                   k, mode, t.first_failed, t.first_why, t.failed, o.trials, t.flash_wrong,
                   t.silent);
        } else {
            printf("stress ok K=%d%s trials=%d writes=%d reads=%d\n", k, mode, o.trials, t.writes,
                   t.reads);
        }
        for (int i = 0; i <= k; ++i)
            free(texts[i].text);
    }
    jail_remove(&jail);
    free(nodes[0].envp);
    free(nodes[1].envp);
    free(image);
    free(flash);
    return all_ok ? 0 : 1;
}
