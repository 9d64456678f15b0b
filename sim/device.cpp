// mtdchar device semantics, fault injection and power cuts.
#include "device.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config.h"
#include "nor.h"
#include "oplog.h"
#include "sysio.h"

namespace mtdsim {

namespace {

struct Handle {
    int fd; // a real descriptor on /dev/null, so the number is unique
    int part;
    int flags;
    uint64_t pos;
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
        if (s.cfg.cut_at == seq_ && !s.cfg.cut_after)
            power_cut(s);
    }
    // An injected error, or 0.
    int error() const {
        return fault_ && !fault_->is_short && !fault_->is_erasesize ? fault_->err : 0;
    }
    // An injected erase size for MEMGETINFO, or the configured one.
    uint32_t erasesize(uint32_t configured) const {
        return fault_ && fault_->is_erasesize ? static_cast<uint32_t>(fault_->erasesize)
                                              : configured;
    }
    // Limits a transfer by an injected short count.
    size_t limit(size_t n) const {
        return fault_ && fault_->is_short && fault_->keep < n ? static_cast<size_t>(fault_->keep)
                                                              : n;
    }
    // Logs the finished operation and cuts the power after it when asked
    // to. Like libc, errno is set on failure only.
    void done(const std::string &line, int err) {
        oplog_append(s_.cfg.log, line);
        if (s_.cfg.cut_at == seq_ && s_.cfg.cut_after)
            power_cut(s_);
        errno = err ? err : errno_;
    }

private:
    State &s_;
    uint64_t seq_;
    int errno_; // the caller's, kept on success
    const Fault *fault_ = nullptr;
};

std::string dev_name(const Handle &h) {
    return "mtd" + std::to_string(h.part);
}

// "/dev/mtd7" or "/dev/mtd/7": the partition number, or -1. Only the
// kernel's spelling counts (no sign, no leading zeros).
int node_number(const char *path, const Config &cfg) {
    const char *p = path + strlen("/dev/mtd");
    bool sub = *p == '/';
    if (sub)
        ++p;
    if (sub ? cfg.nodes == Nodes::Dev : cfg.nodes == Nodes::Sub)
        return -1;
    if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] != '\0'))
        return -1;
    long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        if (n > 1000000)
            return -1;
    }
    if (*p != '\0' || n >= static_cast<long>(cfg.parts.size()))
        return -1;
    return static_cast<int>(n);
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

} // namespace

bool sim_owns_proc(const char *path) {
    return path && !strcmp(path, "/proc/mtd") && active();
}

bool sim_owns_dev(const char *path) {
    return path && !strncmp(path, "/dev/mtd", strlen("/dev/mtd")) && active();
}

bool sim_tracked(int fd) {
    return find(fd) != nullptr;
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
        fd = sys_open("/dev/null", O_RDWR | (flags & O_CLOEXEC), 0);
        if (fd < 0)
            err = errno;
    }
    if (!err) {
        sim_forget(fd);
        s.handles.push_back(Handle{fd, part, flags, 0});
    }
    step.done(std::string("open ") + path + " " + open_flags_text(flags) + " = " +
                  (err ? errno_text(err) : "ok"),
              err);
    return err ? -1 : fd;
}

int sim_ioctl(int fd, unsigned long request, void *arg) {
    State &s = *g_state;
    Handle &h = *find(fd);
    const Partition &p = s.cfg.parts[h.part];
    // The kernel takes the command as 32 bits; callers that pass it through
    // an int sign-extend it.
    unsigned cmd = static_cast<unsigned>(request);
    int err = 0;
    if (cmd == MEMGETINFO) {
        Step step(s, OpGetinfo);
        err = step.error();
        if (!err && !arg)
            err = EFAULT;
        if (!err) {
            mtd_info_user info;
            memset(&info, 0, sizeof info);
            info.type = MTD_NORFLASH;
            // As the kernel gives it: a read-only partition loses MTD_WRITEABLE only.
            info.flags = p.ro ? MTD_BIT_WRITEABLE : MTD_WRITEABLE | MTD_BIT_WRITEABLE;
            info.size = p.size;
            info.erasesize = step.erasesize(s.cfg.erasesize);
            info.writesize = 1;
            info.oobsize = 0;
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
        if (!err && (ei.start >= p.size || ei.length > p.size - ei.start))
            err = EINVAL;
        if (!err && ei.length != 0) {
            if (ei.start % s.cfg.erasesize || ei.length % s.cfg.erasesize)
                err = EINVAL;
            else
                err = nor_erase(s.cfg.image, p.offset + ei.start, ei.length);
        }
        step.done("erase " + dev_name(h) + " " + std::to_string(ei.start) + " " +
                      std::to_string(ei.length) + " = " + result_text(0, err),
                  err);
    } else {
        Step step(s, -1);
        err = ENOTTY;
        char req[16];
        snprintf(req, sizeof req, "0x%x", cmd);
        step.done("ioctl " + dev_name(h) + " " + req + " = ENOTTY", err);
    }
    return err ? -1 : 0;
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
            err = nor_read(s.cfg.image, p.offset + pos, buf, count);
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
    if (!err) {
        count = step.limit(static_cast<size_t>(std::min<uint64_t>(n, p.size - pos)));
        if (count && !buf)
            err = EFAULT;
        if (!err)
            err = nor_program(s.cfg.image, p.offset + pos, buf, count, s.cfg.strict);
        if (!err)
            h.pos += count;
    }
    step.done("write " + dev_name(h) + " " + std::to_string(pos) + " " + std::to_string(n) + " = " +
                  result_text(static_cast<int64_t>(count), err),
              err);
    return err ? -1 : static_cast<ssize_t>(count);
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
    Step step(s, OpClose);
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
