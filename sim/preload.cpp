// The C library entry points the stand-in takes over. Everything that is
// not /proc/mtd, a path under /dev/mtd or a descriptor we handed out goes to
// the next definition (libc, or a sanitizer's interceptor in front of it).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <limits.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "device.h"
#include "mtdsim.h"
#include "sysio.h"

#define EXPORT __attribute__((visibility("default")))

namespace {

// The next definitions in library search order. A member may be null, before resolve() has run or
// when the name does not exist, so every use needs a test and a fallback.
struct Real {
    int (*open)(const char *, int, ...);
    int (*open64)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    int (*openat64)(int, const char *, int, ...);
    int (*open_2)(const char *, int);
    int (*open64_2)(const char *, int);
    int (*openat_2)(int, const char *, int);
    int (*openat64_2)(int, const char *, int);
    FILE *(*fopen)(const char *, const char *);
    FILE *(*fopen64)(const char *, const char *);
    int (*ioctl)(int, unsigned long, ...);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*writev)(int, const struct iovec *, int);
    off_t (*lseek)(int, off_t, int);
    off64_t (*lseek64)(int, off64_t, int);
    int (*close)(int);
    int (*flock)(int, int);
};

// All three have constant initial values, so they are valid even when another library's
// constructor calls open() before ours have run.
Real real;
bool resolved = false;
bool resolving = false;

// F is deduced from the slot, so the pointer gets the member's exact type, and a name that is not
// found leaves null.
template <typename F> void next(F *&slot, const char *name) {
    slot = reinterpret_cast<F *>(dlsym(RTLD_NEXT, name));
}

// dlsym may call back into us (it can open files, and a sanitizer runtime
// can be initialising underneath); while it runs, the unresolved pointers
// stay null and the callers below fall back to raw system calls.
void resolve() {
    // The second flag stops the recursion: a call that arrives from inside dlsym returns here at
    // once and takes the raw system call.
    if (resolved || resolving)
        return;
    resolving = true;
    next(real.open, "open");
    next(real.open64, "open64");
    next(real.openat, "openat");
    next(real.openat64, "openat64");
    next(real.open_2, "__open_2");
    next(real.open64_2, "__open64_2");
    next(real.openat_2, "__openat_2");
    next(real.openat64_2, "__openat64_2");
    next(real.fopen, "fopen");
    next(real.fopen64, "fopen64");
    next(real.ioctl, "ioctl");
    next(real.read, "read");
    next(real.write, "write");
    next(real.writev, "writev");
    next(real.lseek, "lseek");
    next(real.lseek64, "lseek64");
    next(real.close, "close");
    next(real.flock, "flock");
    // Set even if some lookups gave null; those are not tried again, and their callers stay on the
    // fallback.
    resolved = true;
    resolving = false;
}

// O_TMPFILE contains the O_DIRECTORY bit, so all of its bits must match; a plain "&" would also be
// true for O_DIRECTORY alone, where the caller passes no mode.
bool needs_mode(int flags) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

// The fallback for every open flavour; with AT_FDCWD it behaves like open().
int raw_openat(int dirfd, const char *path, int flags, mode_t mode) {
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

// A descriptor from a real open may reuse the number of one we still track.
int passed(int fd) {
    // Say the program lost descriptor 5 in a way we did not see, and a real open now returns 5:
    // without this, reads on the new file would go to the flash. errno is kept because the
    // caller's open succeeded and should not appear to change it.
    if (fd >= 0) {
        int saved = errno;
        mtdsim::sim_forget(fd);
        errno = saved;
    }
    return fd;
}

// Shared by every open flavour; `pass` performs the real call.
template <typename Pass> int open_any(int dirfd, const char *path, int flags, Pass pass) noexcept {
    // Must come before pass() runs, since the callbacks test the real pointers only when they are
    // called.
    resolve();
    // Only absolute names: the stand-in files have no directory to be
    // relative to.
    if (path && path[0] == '/') {
        if (mtdsim::sim_owns_proc(path))
            return mtdsim::sim_open_proc(flags);
        if (mtdsim::sim_owns_dev(path))
            return mtdsim::sim_open_dev(path, flags);
        if (mtdsim::sim_owns_sysfs(path))
            return mtdsim::sim_open_sysfs(path, flags);
    }
    (void)dirfd;
    // An absolute path makes dirfd meaningless, and for relative ones the callback carries it, so
    // it is not needed here.
    return passed(pass());
}

// Derives only the access mode and O_CLOEXEC: "r" gives O_RDONLY, "w" gives O_WRONLY and "r+e"
// gives O_RDWR|O_CLOEXEC. A null mode counts as read-only.
int fopen_flags(const char *mode) {
    int flags = O_RDONLY;
    if (mode && (mode[0] == 'w' || mode[0] == 'a'))
        flags = O_WRONLY;
    for (const char *m = mode; m && *m; ++m) {
        if (*m == '+')
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        if (*m == 'e')
            flags |= O_CLOEXEC;
    }
    return flags;
}

// A stdio stream over a stand-in device, for programs that fopen a node.
ssize_t cookie_read(void *c, char *buf, size_t n) {
    // The cookie is the descriptor number itself cast to a pointer, so there is nothing to
    // allocate or free.
    return mtdsim::sim_read(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, n);
}
ssize_t cookie_write(void *c, const char *buf, size_t n) {
    ssize_t r = mtdsim::sim_write(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, n);
    return r < 0 ? 0 : r; // stdio wants 0, not -1, for a failed write
}
// *pos carries the requested offset in and the resulting position out; it is left alone on
// failure.
int cookie_seek(void *c, off64_t *pos, int whence) {
    off64_t r = mtdsim::sim_seek(static_cast<int>(reinterpret_cast<intptr_t>(c)), *pos, whence);
    if (r < 0)
        return -1;
    *pos = r;
    return 0;
}
int cookie_close(void *c) {
    return mtdsim::sim_close(static_cast<int>(reinterpret_cast<intptr_t>(c)));
}

// A stdio stream over a sysfs entry: reads and seeks on the plain file,
// the close through the stand-in.
ssize_t sysfs_cookie_read(void *c, char *buf, size_t n) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(c));
    // These streams use the real read directly, as read_any does for a sysfs descriptor, because
    // only sim_tracked ones go to sim_read.
    return real.read ? real.read(fd, buf, n) : syscall(SYS_read, fd, buf, n);
}
ssize_t sysfs_cookie_write(void *, const char *, size_t) {
    // Entries can not be written through a stream; 0 is how a cookie write reports failure to
    // stdio.
    errno = EBADF;
    return 0;
}
int sysfs_cookie_seek(void *c, off64_t *pos, int whence) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(c));
    off64_t r =
        real.lseek64 ? real.lseek64(fd, *pos, whence) : syscall(SYS_lseek, fd, *pos, whence);
    if (r < 0)
        return -1;
    *pos = r;
    return 0;
}

// A stdio stream over a stand-in descriptor; the descriptor is released
// when the stream can not be made.
FILE *stream_over(int fd, const char *mode, const cookie_io_functions_t &io) {
    // The failed open has already set errno, so fopen's caller sees the device's own error.
    if (fd < 0)
        return nullptr;
    // From here on the stream owns the descriptor, and fclose releases it through the close
    // callback in io.
    FILE *f = fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), mode, io);
    if (!f) {
        int e = errno;
        mtdsim::sim_close(fd);
        errno = e;
    }
    return f;
}

// `pass` is the real fopen or fopen64 and may be null. stdio inside libc does not call our
// exported read() and write(), so device nodes need a cookie stream that leads back to sim_read
// and sim_write.
FILE *fopen_any(const char *path, const char *mode,
                FILE *(*pass)(const char *, const char *)) noexcept {
    resolve();
    if (path && mtdsim::sim_owns_proc(path)) {
        int fd = mtdsim::sim_open_proc(fopen_flags(mode));
        if (fd < 0)
            return nullptr;
        // The proc descriptor can be read by libc directly, so an ordinary stream will do. If that
        // fails, the descriptor is still ours to close.
        FILE *f = fdopen(fd, mode);
        if (!f) {
            int e = errno;
            mtdsim::sys_close(fd);
            errno = e;
        }
        return f;
    }
    if (path && mtdsim::sim_owns_dev(path))
        return stream_over(mtdsim::sim_open_dev(path, fopen_flags(mode)), mode,
                           {cookie_read, cookie_write, cookie_seek, cookie_close});
    if (path && mtdsim::sim_owns_sysfs(path))
        return stream_over(
            mtdsim::sim_open_sysfs(path, fopen_flags(mode)), mode,
            {sysfs_cookie_read, sysfs_cookie_write, sysfs_cookie_seek, cookie_close});
    // fopen has no system call to fall back on, unlike the other entry points.
    if (!pass) {
        errno = ENOSYS;
        return nullptr;
    }
    FILE *f = pass(path, mode);
    // A real stream can also reuse the number of a descriptor we still track.
    if (f)
        passed(fileno(f));
    return f;
}

ssize_t read_any(int fd, void *buf, size_t n) noexcept {
    resolve();
    // Sysfs descriptors are not asked about here: they read as plain files, and only flock and
    // close treat them specially.
    if (mtdsim::sim_tracked(fd))
        return mtdsim::sim_read(fd, buf, n);
    return real.read ? real.read(fd, buf, n) : syscall(SYS_read, fd, buf, n);
}

ssize_t write_any(int fd, const void *buf, size_t n) noexcept {
    resolve();
    if (mtdsim::sim_tracked(fd))
        return mtdsim::sim_write(fd, buf, n);
    return real.write ? real.write(fd, buf, n) : syscall(SYS_write, fd, buf, n);
}

// mtdchar has no write_iter: the kernel writes the buffers one by one
// through its write(), stopping at the first short or failed one, and
// returns the bytes written, or that first error when there are none.
ssize_t writev_any(int fd, const struct iovec *iov, int count) noexcept {
    resolve();
    if (!mtdsim::sim_tracked(fd))
        return real.writev ? real.writev(fd, iov, count) : syscall(SYS_writev, fd, iov, count);
    // These checks come before any write, so a bad vector fails as a whole and changes nothing on
    // the flash.
    if (count < 0 || count > IOV_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (count > 0 && !iov) {
        errno = EFAULT;
        return -1;
    }
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        // Compares with the room that is left instead of adding first, so the sum can not wrap. A
        // total of exactly SSIZE_MAX is accepted.
        if (iov[i].iov_len > static_cast<size_t>(SSIZE_MAX) - total) {
            errno = EINVAL;
            return -1;
        }
        total += iov[i].iov_len;
    }
    // The kernel checks the mode, then returns before calling the driver.
    if (total == 0) {
        if (mtdsim::sim_writable(fd))
            return 0;
        errno = EBADF;
        return -1;
    }
    int saved = errno;
    ssize_t done = 0;
    // With three buffers of 4 bytes and a second write that returns 2, the loop stops and the
    // result is 6; the third buffer is never tried.
    for (int i = 0; i < count; ++i) {
        ssize_t r = mtdsim::sim_write(fd, iov[i].iov_base, iov[i].iov_len);
        if (r < 0) {
            // errno still holds the first write's error here. Once bytes have been written, a
            // later error only ends the loop.
            if (done == 0)
                return -1;
            break;
        }
        done += r;
        if (static_cast<size_t>(r) != iov[i].iov_len)
            break;
    }
    // The call succeeded in part, so the errno of the write that ended the loop must not show.
    errno = saved;
    return done;
}

// is64 picks the real function that matches the entry point used; a tracked descriptor seeks the
// same way for both.
off64_t seek_any(int fd, off64_t off, int whence, bool is64) noexcept {
    resolve();
    if (mtdsim::sim_tracked(fd))
        return mtdsim::sim_seek(fd, off, whence);
    if (is64 && real.lseek64)
        return real.lseek64(fd, off, whence);
    if (!is64 && real.lseek)
        return real.lseek(fd, off, whence);
    return syscall(SYS_lseek, fd, off, whence);
}

int flock_any(int fd, int op) noexcept {
    resolve();
    if (mtdsim::sim_tracked(fd) || mtdsim::sim_tracked_sysfs(fd))
        return mtdsim::sim_flock(fd, op);
    return mtdsim::sys_flock(fd, op);
}

int close_any(int fd) noexcept {
    resolve();
    if (mtdsim::sim_tracked(fd) || mtdsim::sim_tracked_sysfs(fd))
        return mtdsim::sim_close(fd);
    return real.close ? real.close(fd) : static_cast<int>(syscall(SYS_close, fd));
}

int ioctl_any(int fd, unsigned long request, void *arg) noexcept {
    resolve();
    if (mtdsim::sim_tracked(fd))
        return mtdsim::sim_ioctl(fd, request, arg);
    return real.ioctl ? real.ioctl(fd, request, arg)
                      : static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

int reset_any() noexcept {
    // Resolving first gives the reset the real functions for the files and descriptors it handles.
    resolve();
    return mtdsim::sim_reset();
}

} // namespace

namespace mtdsim {

int sys_open(const char *path, int flags, mode_t mode) {
    resolve();
    return real.open ? real.open(path, flags, mode) : raw_openat(AT_FDCWD, path, flags, mode);
}

int sys_close(int fd) {
    resolve();
    return real.close ? real.close(fd) : static_cast<int>(syscall(SYS_close, fd));
}

ssize_t sys_write(int fd, const void *buf, size_t n) {
    resolve();
    return real.write ? real.write(fd, buf, n) : syscall(SYS_write, fd, buf, n);
}

// flock_any ends here for descriptors that are not ours, so the fallback is written only once.
int sys_flock(int fd, int op) {
    resolve();
    return real.flock ? real.flock(fd, op) : static_cast<int>(syscall(SYS_flock, fd, op));
}

} // namespace mtdsim

// The entry points. Their bodies are noexcept helpers above, so nothing
// thrown inside the stand-in can unwind into a C caller.
extern "C" {

// glibc's handler for a failed buffer check; it ends the process.
extern void __chk_fail(void) __attribute__((noreturn));
EXPORT int __open_2(const char *path, int flags);
EXPORT int __open64_2(const char *path, int flags);
EXPORT int __openat_2(int dirfd, const char *path, int flags);
EXPORT int __openat64_2(int dirfd, const char *path, int flags);
EXPORT ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);

// Declares `mode` in the calling function and reads the extra argument only if the flags call for
// one; fetching an argument that was not passed is undefined. It relies on a parameter named
// `flags`.
#define MODE_ARG(last)                                                                             \
    mode_t mode = 0;                                                                               \
    if (needs_mode(flags)) {                                                                       \
        va_list ap;                                                                                \
        va_start(ap, last);                                                                        \
        mode = static_cast<mode_t>(va_arg(ap, int));                                               \
        va_end(ap);                                                                                \
    }

EXPORT int open(const char *path, int flags, ...) {
    MODE_ARG(flags);
    return open_any(AT_FDCWD, path, flags, [&] {
        return real.open ? real.open(path, flags, mode) : raw_openat(AT_FDCWD, path, flags, mode);
    });
}

EXPORT int open64(const char *path, int flags, ...) {
    MODE_ARG(flags);
    return open_any(AT_FDCWD, path, flags, [&] {
        return real.open64 ? real.open64(path, flags, mode)
                           : raw_openat(AT_FDCWD, path, flags, mode);
    });
}

EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    MODE_ARG(flags);
    return open_any(dirfd, path, flags, [&] {
        return real.openat ? real.openat(dirfd, path, flags, mode)
                           : raw_openat(dirfd, path, flags, mode);
    });
}

EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    MODE_ARG(flags);
    return open_any(dirfd, path, flags, [&] {
        return real.openat64 ? real.openat64(dirfd, path, flags, mode)
                             : raw_openat(dirfd, path, flags, mode);
    });
}

// The fortified form has no mode parameter, so the fallback passes 0.
EXPORT int __open_2(const char *path, int flags) {
    return open_any(AT_FDCWD, path, flags, [&] {
        return real.open_2 ? real.open_2(path, flags) : raw_openat(AT_FDCWD, path, flags, 0);
    });
}

EXPORT int __open64_2(const char *path, int flags) {
    return open_any(AT_FDCWD, path, flags, [&] {
        return real.open64_2 ? real.open64_2(path, flags) : raw_openat(AT_FDCWD, path, flags, 0);
    });
}

EXPORT int __openat_2(int dirfd, const char *path, int flags) {
    return open_any(dirfd, path, flags, [&] {
        return real.openat_2 ? real.openat_2(dirfd, path, flags)
                             : raw_openat(dirfd, path, flags, 0);
    });
}

EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
    return open_any(dirfd, path, flags, [&] {
        return real.openat64_2 ? real.openat64_2(dirfd, path, flags)
                               : raw_openat(dirfd, path, flags, 0);
    });
}

EXPORT FILE *fopen(const char *path, const char *mode) {
    // Needed although fopen_any resolves too: real.fopen is read here as an argument, before
    // fopen_any starts, and would still be null on the first call.
    resolve();
    return fopen_any(path, mode, real.fopen);
}

EXPORT FILE *fopen64(const char *path, const char *mode) {
    // As in fopen, the pointer must be looked up before it is passed.
    resolve();
    return fopen_any(path, mode, real.fopen64);
}

EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    // The type of the argument depends on the request; it is fetched as a pointer and handed on
    // without being looked at.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return ioctl_any(fd, request, arg);
}

EXPORT ssize_t read(int fd, void *buf, size_t n) {
    return read_any(fd, buf, n);
}

EXPORT ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
    // buflen is the buffer size the compiler worked out. The test comes first, so an oversized
    // read reaches neither the device nor the real read.
    if (n > buflen)
        __chk_fail();
    return read_any(fd, buf, n);
}

EXPORT ssize_t write(int fd, const void *buf, size_t n) {
    return write_any(fd, buf, n);
}

EXPORT ssize_t writev(int fd, const struct iovec *iov, int count) {
    return writev_any(fd, iov, count);
}

EXPORT off_t lseek(int fd, off_t off, int whence) noexcept {
    return seek_any(fd, off, whence, false);
}

EXPORT off64_t lseek64(int fd, off64_t off, int whence) noexcept {
    return seek_any(fd, off, whence, true);
}

// Named flock for the linker only: <fcntl.h>'s struct flock owns the name
// in C++.
EXPORT int flock_entry(int fd, int op) __asm__("flock");
EXPORT int flock_entry(int fd, int op) {
    return flock_any(fd, op);
}

EXPORT int close(int fd) {
    return close_any(fd);
}

EXPORT int mtdsim_reset(void) {
    return reset_any();
}

} // extern "C"
