// mtdchar device semantics for NOR, RAM and NAND chips, locks, fault
// injection and power cuts.
#include "device.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config.h"
#include "image.h"
#include "nand.h"
#include "oplog.h"
#include "sysio.h"

namespace mtdsim {

namespace {

struct Handle {
    int fd; // a real descriptor on the node's lock file: a unique number, and flock works
    int part;
    int flags;
    uint64_t pos;
    bool sysfs; // /sys/class/mtd/mtdN/dev: a plain file the C library reads itself
};

struct State {
    Config cfg;
    std::vector<Handle> handles;
    uint64_t counts[OpKinds] = {};
    uint64_t logged = 0; // operations so far, for the power cut
};

// Heap-allocated and never destroyed: interposed calls can arrive before our
// constructors and after our destructors would have run.
State *g_state = nullptr;
bool g_configuring = false;

void say(const std::string &msg) {
    std::string line = "mtdsim: " + msg + "\n";
    (void)sys_write(2, line.data(), line.size());
}

bool configure(State *s, std::string *err) {
    if (!build_config(settings_from_env(), &s->cfg, err))
        return false;
    if (s->cfg.active && !image_prepare(s->cfg.image, s->cfg.image_size(), err)) {
        s->cfg.active = false;
        return false;
    }
    return true;
}

State *state() {
    if (g_state || g_configuring)
        return g_state;
    g_configuring = true;
    int saved = errno;
    auto *s = new State();
    std::string err;
    if (!configure(s, &err)) {
        // The launcher validates everything, so this is a hand-made environment;
        // carrying on would hide the mistake behind ENOENTs.
        say(err);
        _exit(2);
    }
    g_state = s;
    g_configuring = false;
    errno = saved;
    return s;
}

bool active() {
    State *s = state();
    return s && s->cfg.active;
}

Handle *find(int fd) {
    if (!g_state || fd < 0)
        return nullptr;
    for (Handle &h : g_state->handles)
        if (h.fd == fd)
            return &h;
    return nullptr;
}

[[noreturn]] void power_cut(State &s) {
    oplog_append(s.cfg.log, "cut");
    kill(getpid(), SIGKILL);
    for (;;)
        pause();
}

// One logged operation: counts it, finds its fault, and cuts the power
// before it when asked to.
class Step {
public:
    Step(State &s, int kind) : s_(s), seq_(++s.logged), errno_(errno) {
        if (kind >= 0) {
            uint64_t nth = ++s.counts[kind];
            for (const Fault &f : s.cfg.faults)
                if (f.op == kind && f.nth == nth)
                    fault_ = &f;
        }
        // A cut inside anything but a write is a cut before it.
        if (s.cfg.cut_at == seq_ && (s.cfg.cut_when == CutWhen::Before ||
                                     (s.cfg.cut_when == CutWhen::Partial && kind != OpWrite)))
            power_cut(s);
    }
    // The power fails inside this operation, a write: done() cuts after
    // the bytes it did store.
    bool cut_inside() const { return s_.cfg.cut_at == seq_ && s_.cfg.cut_when == CutWhen::Partial; }
    // An injected error, or 0.
    int error() const { return is(FaultKind::error) ? static_cast<int>(fault_->value) : 0; }
    // The operation is to succeed without effect.
    bool ignored() const { return is(FaultKind::ignore); }
    // An injected erase size for MEMGETINFO, or the configured one.
    uint32_t erasesize(uint32_t configured) const {
        return is(FaultKind::erasesize) ? static_cast<uint32_t>(fault_->value) : configured;
    }
    // Limits a transfer by an injected short count.
    size_t limit(size_t n) const {
        return is(FaultKind::short_count) && fault_->value < n ? static_cast<size_t>(fault_->value)
                                                               : n;
    }
    // Logs the finished operation and cuts the power after it when asked
    // to. Like libc, errno is set on failure only.
    void done(const std::string &line, int err) {
        oplog_append(s_.cfg.log, line);
        if (s_.cfg.cut_at == seq_ && s_.cfg.cut_when != CutWhen::Before)
            power_cut(s_);
        errno = err ? err : errno_;
    }

private:
    bool is(FaultKind kind) const { return fault_ && fault_->kind == kind; }

    State &s_;
    uint64_t seq_;
    int errno_; // the caller's, kept on success
    const Fault *fault_ = nullptr;
};

std::string dev_name(const Handle &h) {
    return (h.sysfs ? "sys-mtd" : "mtd") + std::to_string(h.part);
}

const char kSysPrefix[] = "/sys/class/mtd/mtd";
const char kSysSuffix[] = "/dev";

// The digits at *p as a partition number, with *p left after them, or -1.
// Only the kernel's spelling counts (no sign, no leading zeros).
long digits(const char **p) {
    const char *q = *p;
    if (*q < '0' || *q > '9' || (q[0] == '0' && q[1] >= '0' && q[1] <= '9'))
        return -1;
    long n = 0;
    for (; *q >= '0' && *q <= '9'; ++q) {
        n = n * 10 + (*q - '0');
        if (n > 1000000)
            return -1;
    }
    *p = q;
    return n;
}

// "/dev/mtd7" or "/dev/mtd/7": the partition number, or -1.
int node_number(const char *path, const Config &cfg) {
    const char *p = path + strlen("/dev/mtd");
    bool sub = *p == '/';
    if (sub)
        ++p;
    if (sub ? cfg.nodes == Nodes::Dev : cfg.nodes == Nodes::Sub)
        return -1;
    long n = digits(&p);
    if (n < 0 || *p != '\0' || n >= static_cast<long>(cfg.parts.size()))
        return -1;
    return static_cast<int>(n);
}

// "/sys/class/mtd/mtd7/dev": 7; -1 for any other path.
long sysfs_number(const char *path) {
    if (strncmp(path, kSysPrefix, strlen(kSysPrefix)) != 0)
        return -1;
    const char *p = path + strlen(kSysPrefix);
    const char *start = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    if (p == start || strcmp(p, kSysSuffix) != 0)
        return -1;
    p = start;
    long n = digits(&p);
    return n < 0 ? -2 : n; // -2: ours, but not a number the kernel writes
}

int read_file(const std::string &path, std::string *out) {
    int fd = sys_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    char buf[4096];
    off_t off = 0;
    int err = 0;
    for (;;) {
        ssize_t r = pread(fd, buf, sizeof buf, off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            err = errno;
        if (r <= 0)
            break;
        out->append(buf, static_cast<size_t>(r));
        off += r;
    }
    sys_close(fd);
    return err;
}

int proc_fd(const State &s, int flags, int *err) {
    std::string text;
    if (s.cfg.proc == Proc::File) {
        if ((*err = read_file(s.cfg.proc_file, &text)))
            return -1;
    } else {
        text = proc_mtd_text(s.cfg);
    }
    int fd = memfd_create("proc-mtd", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    // pwrite leaves the file position at 0 for the reader.
    if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        *err = errno ? errno : EIO;
        sys_close(fd);
        return -1;
    }
    return fd;
}

// Bytes of [off, off + n) (image offsets) that lie outside protected
// blocks, as runs: a protected block takes the command and keeps its bytes.
struct Run {
    uint64_t off;
    size_t n;
};

std::vector<Run> unprotected_runs(const Config &cfg, uint64_t off, size_t n) {
    std::vector<Run> runs;
    uint64_t end = off + n;
    for (uint64_t at = off; at < end;) {
        uint64_t block = at / cfg.erasesize;
        uint64_t stop = std::min<uint64_t>(end, (block + 1) * cfg.erasesize);
        if (!listed(cfg.protect, block)) {
            if (!runs.empty() && runs.back().off + runs.back().n == at)
                runs.back().n += static_cast<size_t>(stop - at);
            else
                runs.push_back({at, static_cast<size_t>(stop - at)});
        }
        at = stop;
    }
    return runs;
}

// Programs n > 0 bytes at image offset off by the chip's rules; a refused
// write changes nothing. Only the first `keep` bytes (keep <= n) are
// stored: the rest is what a power cut inside the write never reached.
int program(const Config &cfg, uint64_t off, const void *data, size_t n, size_t keep) {
    const auto *src = static_cast<const unsigned char *>(data);
    for (uint64_t b = off / cfg.erasesize; b <= (off + n - 1) / cfg.erasesize; ++b)
        if (listed(cfg.bad_blocks, b))
            return EIO;
    const uint32_t unit = cfg.write_size();
    std::vector<Run> runs = unprotected_runs(cfg, off, n);
    for (const Run &r : runs) {
        if (cfg.units()) {
            // One program per unit and erase; touching part of a unit
            // programs all of it.
            std::vector<bool> programmed;
            uint64_t first = r.off / unit;
            uint64_t last = (r.off + r.n - 1) / unit;
            if (int e = pages_programmed(cfg.image, unit, first, last - first + 1, &programmed))
                return e;
            for (bool p : programmed)
                if (p)
                    return EIO;
        } else if (cfg.type == DevType::Nor && cfg.strict) {
            if (int e = nor_fits(cfg.image, r.off, src + (r.off - off), r.n))
                return e;
        }
    }
    bool overwrite = cfg.type == DevType::Ram || cfg.type == DevType::Fram;
    for (const Run &whole : runs) {
        if (whole.off >= off + keep)
            break;
        Run r = {whole.off,
                 static_cast<size_t>(std::min<uint64_t>(whole.n, off + keep - whole.off))};
        const unsigned char *part = src + (r.off - off);
        int e = overwrite ? image_overwrite(cfg.image, r.off, part, r.n)
                          : nor_program(cfg.image, r.off, part, r.n);
        if (!e && cfg.units())
            e = pages_mark(cfg.image, r.off / unit, (r.off + r.n - 1) / unit - r.off / unit + 1,
                           true);
        if (e)
            return e;
    }
    return 0;
}

// Erases whole blocks from image offset off, block by block as the chip
// does: a bad block stops the erase with EIO, the blocks before it erased.
int erase_blocks(const Config &cfg, uint64_t off, uint64_t n) {
    for (uint64_t at = off; at < off + n; at += cfg.erasesize) {
        uint64_t block = at / cfg.erasesize;
        if (listed(cfg.bad_blocks, block))
            return EIO;
        if (listed(cfg.protect, block))
            continue;
        if (int e = image_erase(cfg.image, at, cfg.erasesize))
            return e;
        if (cfg.units())
            if (int e =
                    pages_mark(cfg.image, at / cfg.page_size, cfg.erasesize / cfg.page_size, false))
                return e;
    }
    return 0;
}

// The ECC outcome of reading n > 0 bytes at image offset off into buf:
// the counters rise once per marked page, and an uncorrectable page comes
// back with every 7th byte flipped (the driver copies it all the same).
int ecc_on_read(const Config &cfg, int part, uint64_t off, unsigned char *buf, size_t n) {
    EccCounts add;
    for (uint64_t page = off / cfg.page_size; page <= (off + n - 1) / cfg.page_size; ++page) {
        if (listed(cfg.ecc_failed, page)) {
            ++add.failed;
            uint64_t start = std::max<uint64_t>(off, page * cfg.page_size);
            uint64_t end = std::min<uint64_t>(off + n, (page + 1) * cfg.page_size);
            for (uint64_t at = start; at < end; ++at)
                if ((at - page * cfg.page_size) % 7 == 0)
                    buf[at - off] ^= 0x5a;
        } else if (listed(cfg.ecc_corrected, page)) {
            ++add.corrected;
        }
    }
    return add.failed || add.corrected ? ecc_add(cfg.image, part, add) : 0;
}

// The partition's sysfs entry: one file for every node of the partition,
// holding what the kernel's "dev" attribute reads (major:minor of mtdN).
// Returns a read-only descriptor, or -1 with errno.
int sysfs_fd(const Config &cfg, int part, int flags) {
    std::string path = cfg.image + ".lock.sys-mtd" + std::to_string(part);
    std::string text = "90:" + std::to_string(2 * part) + "\n";
    int fd = sys_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char old[32];
        ssize_t n = pread(fd, old, sizeof old, 0);
        int e = 0;
        if (n != static_cast<ssize_t>(text.size()) || memcmp(old, text.data(), text.size()) != 0)
            e = pwrite_all(fd, text.data(), text.size(), 0);
        if (!e && n > static_cast<ssize_t>(text.size()) &&
            ftruncate(fd, static_cast<off_t>(text.size())) != 0)
            e = errno;
        sys_close(fd);
        if (e) {
            errno = e;
            return -1;
        }
    } else if (errno != EACCES && errno != EROFS) {
        return -1;
    }
    return sys_open(path.c_str(), O_RDONLY | (flags & O_CLOEXEC), 0);
}

// The kernel's lock belongs to the node's inode: /dev/mtd2 and /dev/mtd/2
// are two files with two locks.
std::string lock_path(const Config &cfg, const char *path, int part) {
    bool sub = path[strlen("/dev/mtd")] == '/';
    return cfg.image + ".lock." + (sub ? "mtd-" : "mtd") + std::to_string(part);
}

std::string flock_text(int op) {
    std::string s;
    switch (op & ~LOCK_NB) {
    case LOCK_SH:
        s = "LOCK_SH";
        break;
    case LOCK_EX:
        s = "LOCK_EX";
        break;
    case LOCK_UN:
        s = "LOCK_UN";
        break;
    default:
        s = std::to_string(op & ~LOCK_NB);
        break;
    }
    return op & LOCK_NB ? s + "|LOCK_NB" : s;
}

} // namespace

bool sim_owns_proc(const char *path) {
    return path && !strcmp(path, "/proc/mtd") && active();
}

bool sim_owns_dev(const char *path) {
    return path && !strncmp(path, "/dev/mtd", strlen("/dev/mtd")) && active();
}

bool sim_owns_sysfs(const char *path) {
    return path && sysfs_number(path) != -1 && active();
}

bool sim_tracked(int fd) {
    Handle *h = find(fd);
    return h && !h->sysfs;
}

bool sim_writable(int fd) {
    Handle *h = find(fd);
    return h && !h->sysfs && (h->flags & O_ACCMODE) != O_RDONLY;
}

bool sim_tracked_sysfs(int fd) {
    Handle *h = find(fd);
    return h && h->sysfs;
}

void sim_forget(int fd) {
    if (!g_state)
        return;
    auto &hs = g_state->handles;
    for (size_t i = 0; i < hs.size(); ++i)
        if (hs[i].fd == fd) {
            hs.erase(hs.begin() + static_cast<long>(i));
            return;
        }
}

int sim_open_proc(int flags) {
    State &s = *g_state;
    Step step(s, OpProc);
    int err = step.error();
    int fd = -1;
    if (!err && s.cfg.proc == Proc::None)
        err = ENOENT;
    if (!err)
        fd = proc_fd(s, flags, &err);
    if (fd >= 0)
        sim_forget(fd);
    step.done(std::string("proc = ") + (err ? errno_text(err) : "ok"), err);
    return err ? -1 : fd;
}

int sim_open_dev(const char *path, int flags) {
    State &s = *g_state;
    Step step(s, OpOpen);
    int err = step.error();
    int part = -1;
    int fd = -1;
    if (!err) {
        part = node_number(path, s.cfg);
        if (part < 0)
            err = ENOENT;
        else if (s.cfg.parts[part].ro && (flags & O_ACCMODE) != O_RDONLY)
            err = EACCES;
    }
    if (!err) {
        std::string lock = lock_path(s.cfg, path, part);
        fd = sys_open(lock.c_str(), O_RDWR | O_CREAT | (flags & O_CLOEXEC), 0644);
        if (fd < 0 && (errno == EACCES || errno == EROFS))
            fd = sys_open(lock.c_str(), O_RDONLY | (flags & O_CLOEXEC), 0);
        if (fd < 0)
            err = errno;
    }
    if (!err) {
        sim_forget(fd);
        s.handles.push_back(Handle{fd, part, flags, 0, false});
    }
    step.done(std::string("open ") + path + " " + open_flags_text(flags) + " = " +
                  (err ? errno_text(err) : "ok"),
              err);
    return err ? -1 : fd;
}

int sim_open_sysfs(const char *path, int flags) {
    State &s = *g_state;
    Step step(s, OpSysfs);
    int err = step.error();
    long part = sysfs_number(path);
    int fd = -1;
    if (!err &&
        (s.cfg.sysfs == Sysfs::None || part < 0 || part >= static_cast<long>(s.cfg.parts.size())))
        err = ENOENT;
    // The attribute is read-only, for root too.
    if (!err && ((flags & O_ACCMODE) != O_RDONLY || s.cfg.sysfs == Sysfs::Denied))
        err = EACCES;
    if (!err) {
        fd = sysfs_fd(s.cfg, static_cast<int>(part), flags);
        if (fd < 0)
            err = errno;
    }
    if (!err) {
        sim_forget(fd);
        s.handles.push_back(Handle{fd, static_cast<int>(part), flags, 0, true});
    }
    step.done(std::string("open ") + path + " " + open_flags_text(flags) + " = " +
                  (err ? errno_text(err) : "ok"),
              err);
    return err ? -1 : fd;
}

// MEMGETINFO's type and flags per chip, as the kernel's drivers give them.
void chip_info(const Config &cfg, const Partition &p, mtd_info_user *info) {
    switch (cfg.type) {
    case DevType::Nor:
        info->type = MTD_NORFLASH;
        info->flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
        break;
    case DevType::NorEcc:
        // An ECC unit can not be programmed bit by bit.
        info->type = MTD_NORFLASH;
        info->flags = MTD_WRITEABLE;
        break;
    case DevType::Fram:
        info->type = MTD_NORFLASH;
        info->flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE | MTD_NO_ERASE;
        break;
    case DevType::Ram:
        info->type = MTD_RAM;
        info->flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE | MTD_NO_ERASE;
        break;
    case DevType::Nand:
    case DevType::NandMlc:
        info->type = cfg.type == DevType::Nand ? MTD_NANDFLASH : MTD_MLCNANDFLASH;
        info->flags = MTD_WRITEABLE;
        info->oobsize = cfg.oob_size;
        break;
    }
    // A read-only partition loses MTD_WRITEABLE only.
    if (p.ro)
        info->flags &= ~static_cast<uint32_t>(MTD_WRITEABLE);
    info->writesize = cfg.write_size();
}

int sim_ioctl(int fd, unsigned long request, void *arg) {
    State &s = *g_state;
    Handle &h = *find(fd);
    const Partition &p = s.cfg.parts[h.part];
    // The kernel takes the command as 32 bits; callers that pass it through
    // an int sign-extend it.
    unsigned cmd = static_cast<unsigned>(request);
    int err = 0;
    int result = 0;
    if (cmd == MEMGETINFO) {
        Step step(s, OpGetinfo);
        err = step.error();
        if (!err && !arg)
            err = EFAULT;
        if (!err) {
            mtd_info_user info;
            memset(&info, 0, sizeof info);
            chip_info(s.cfg, p, &info);
            info.size = p.size;
            info.erasesize = step.erasesize(s.cfg.erasesize);
            memcpy(arg, &info, sizeof info);
        }
        step.done("getinfo " + dev_name(h) + " = " + result_text(0, err), err);
    } else if (cmd == MEMERASE) {
        Step step(s, OpErase);
        erase_info_user ei = {0, 0};
        if (arg)
            memcpy(&ei, arg, sizeof ei);
        err = step.error();
        if (!err && !arg)
            err = EFAULT;
        // mtdchar refuses a read-only descriptor first; mtd_erase checks the
        // range and returns early for length 0; the chip driver checks the
        // block alignment.
        if (!err && (h.flags & O_ACCMODE) == O_RDONLY)
            err = EPERM;
        // The driver has no erase operation at all: refused before any
        // range check.
        if (!err && s.cfg.type == DevType::Fram)
            err = EOPNOTSUPP;
        if (!err && (ei.start >= p.size || ei.length > p.size - ei.start))
            err = EINVAL;
        if (!err && ei.length != 0) {
            if (ei.start % s.cfg.erasesize || ei.length % s.cfg.erasesize)
                err = EINVAL;
            else if (!step.ignored())
                err = erase_blocks(s.cfg, p.offset + ei.start, ei.length);
        }
        step.done("erase " + dev_name(h) + " " + std::to_string(ei.start) + " " +
                      std::to_string(ei.length) + " = " + result_text(0, err),
                  err);
    } else if (cmd == ECCGETSTATS) {
        Step step(s, OpEccstats);
        mtd_ecc_stats stats;
        memset(&stats, 0, sizeof stats);
        err = step.error();
        if (!err && !arg)
            err = EFAULT;
        if (!err && s.cfg.nand()) {
            EccCounts counts;
            err = ecc_counts(s.cfg.image, h.part, &counts);
            stats.corrected = counts.corrected;
            stats.failed = counts.failed;
            for (uint64_t b : s.cfg.bad_blocks)
                if (b >= p.offset / s.cfg.erasesize && b < (p.offset + p.size) / s.cfg.erasesize)
                    ++stats.badblocks;
        }
        if (!err)
            memcpy(arg, &stats, sizeof stats);
        std::string line = "eccstats " + dev_name(h) + " = " + result_text(0, err);
        if (!err)
            line += " corrected=" + std::to_string(stats.corrected) +
                    " failed=" + std::to_string(stats.failed);
        step.done(line, err);
    } else if (cmd == MEMGETBADBLOCK) {
        Step step(s, OpBadblock);
        long long offs = 0;
        if (arg)
            memcpy(&offs, arg, sizeof offs);
        err = step.error();
        if (!err && !arg)
            err = EFAULT;
        if (!err && (offs < 0 || static_cast<uint64_t>(offs) >= p.size))
            err = EINVAL;
        if (!err && s.cfg.nand())
            result = listed(s.cfg.bad_blocks, (p.offset + offs) / s.cfg.erasesize) ? 1 : 0;
        step.done("badblock " + dev_name(h) + " " + std::to_string(offs) + " = " +
                      result_text(result, err),
                  err);
    } else {
        Step step(s, -1);
        err = ENOTTY;
        char req[16];
        snprintf(req, sizeof req, "0x%x", cmd);
        step.done("ioctl " + dev_name(h) + " " + req + " = ENOTTY", err);
    }
    return err ? -1 : result;
}

ssize_t sim_read(int fd, void *buf, size_t n) {
    State &s = *g_state;
    Handle &h = *find(fd);
    const Partition &p = s.cfg.parts[h.part];
    Step step(s, OpRead);
    uint64_t pos = h.pos;
    size_t count = 0;
    int err = step.error();
    if (!err && (h.flags & O_ACCMODE) == O_WRONLY)
        err = EBADF;
    if (!err) {
        count = pos >= p.size ? 0 : static_cast<size_t>(std::min<uint64_t>(n, p.size - pos));
        count = step.limit(count);
        if (count && !buf)
            err = EFAULT;
        if (!err)
            err = image_read(s.cfg.image, p.offset + pos, buf, count);
        if (!err && count && s.cfg.nand())
            err = ecc_on_read(s.cfg, h.part, p.offset + pos, static_cast<unsigned char *>(buf),
                              count);
        if (!err)
            h.pos += count;
    }
    step.done("read " + dev_name(h) + " " + std::to_string(pos) + " " + std::to_string(n) + " = " +
                  result_text(static_cast<int64_t>(count), err),
              err);
    return err ? -1 : static_cast<ssize_t>(count);
}

ssize_t sim_write(int fd, const void *buf, size_t n) {
    State &s = *g_state;
    Handle &h = *find(fd);
    const Partition &p = s.cfg.parts[h.part];
    Step step(s, OpWrite);
    uint64_t pos = h.pos;
    size_t count = 0;
    int err = step.error();
    if (!err && (h.flags & O_ACCMODE) == O_RDONLY)
        err = EBADF;
    if (!err && pos >= p.size)
        err = ENOSPC;
    const uint32_t unit = s.cfg.write_size();
    if (!err) {
        count = static_cast<size_t>(std::min<uint64_t>(n, p.size - pos));
        // The NAND core takes whole pages only; NOR takes any span, even
        // with an ECC unit.
        if (s.cfg.nand() && count && (pos % unit || count % unit))
            err = EINVAL;
    }
    if (err)
        count = 0;
    bool torn = false;
    size_t keep = count;
    if (!err) {
        count = step.limit(count);
        keep = count;
        if (count && !buf)
            err = EFAULT;
        if (!err && count && !step.ignored() && step.cut_inside() && s.cfg.cut_keep < count) {
            // The chip stores whole units in address order: the part that
            // made it ends on a unit boundary.
            uint64_t end = (pos + s.cfg.cut_keep) / unit * unit;
            keep = end > pos ? static_cast<size_t>(end - pos) : 0;
            torn = true;
        }
        if (!err && count && !step.ignored())
            err = program(s.cfg, p.offset + pos, buf, count, keep);
        if (!err)
            h.pos += count;
    }
    std::string result = torn && !err ? "cut:" + std::to_string(keep)
                                      : result_text(static_cast<int64_t>(count), err);
    step.done("write " + dev_name(h) + " " + std::to_string(pos) + " " + std::to_string(n) + " = " +
                  result,
              err);
    return err ? -1 : static_cast<ssize_t>(count);
}

int sim_flock(int fd, int op) {
    State &s = *g_state;
    Handle &h = *find(fd);
    Step step(s, OpFlock);
    int err = step.error();
    if (!err && !step.ignored() && sys_flock(h.fd, op) != 0)
        err = errno;
    // flock(2) names the busy case EWOULDBLOCK.
    std::string result = err == EWOULDBLOCK ? "EWOULDBLOCK" : result_text(0, err);
    step.done("flock " + dev_name(h) + " " + flock_text(op) + " = " + result, err);
    return err ? -1 : 0;
}

off64_t sim_seek(int fd, off64_t offset, int whence) {
    State &s = *g_state;
    Handle &h = *find(fd);
    const Partition &p = s.cfg.parts[h.part];
    Step step(s, OpSeek);
    int err = step.error();
    int64_t base = 0;
    if (whence == SEEK_SET)
        base = 0;
    else if (whence == SEEK_CUR)
        base = static_cast<int64_t>(h.pos);
    else if (whence == SEEK_END)
        base = p.size;
    else if (!err)
        err = EINVAL;
    // Positions stay within [0, size], like the kernel's fixed-size llseek.
    if (!err && (offset < -base || offset > static_cast<int64_t>(p.size) - base))
        err = EINVAL;
    if (!err)
        h.pos = static_cast<uint64_t>(base + offset);
    step.done("seek " + dev_name(h) + " " + std::to_string(offset) + " = " +
                  result_text(static_cast<int64_t>(h.pos), err),
              err);
    return err ? -1 : static_cast<off64_t>(h.pos);
}

int sim_close(int fd) {
    State &s = *g_state;
    Handle h = *find(fd);
    // A sysfs descriptor's close is logged but no fault hits it, so close#N
    // keeps counting device closes.
    Step step(s, h.sysfs ? -1 : OpClose);
    int err = step.error();
    // Released even when the close "fails", as the kernel does.
    sim_forget(fd);
    sys_close(h.fd);
    step.done("close " + dev_name(h) + " = " + result_text(0, err), err);
    return err ? -1 : 0;
}

int sim_reset() {
    if (g_state)
        for (const Handle &h : g_state->handles)
            sys_close(h.fd);
    State *fresh = new State();
    std::string err;
    bool ok = configure(fresh, &err);
    if (!ok)
        fresh->cfg = Config(); // inactive until the next good reset
    State *old = g_state;
    g_state = fresh;
    delete old;
    if (!ok) {
        say(err);
        return -1;
    }
    return 0;
}

} // namespace mtdsim
