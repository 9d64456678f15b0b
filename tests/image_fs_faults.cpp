// A preload library for mtdtext-image's tests: takes away what its file
// replacement prefers, so that its fallbacks run on any file system.
//   IMAGE_FS_FAULT=no-tmpfile  open(O_TMPFILE) fails with EOPNOTSUPP, as
//                              on a file system without it
//   IMAGE_FS_FAULT=no-link     an unnamed file can not be linked: neither
//                              through /proc/self/fd nor with AT_EMPTY_PATH
//                              (no /proc, a kernel before 6.10)
// Each fault it makes adds its name and a newline to the file
// $IMAGE_FS_FAULT_SEEN, where set, so a test sees that it was made.
// Never sanitized: it is loaded in front of any sanitizer runtime.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

typedef int (*OpenFn)(const char *, int, ...);

OpenFn real_open(const char *sym) {
    static OpenFn real[2];
    OpenFn &fn = real[!strcmp(sym, "open64")];
    if (!fn)
        fn = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, sym));
    return fn;
}

bool fault(const char *name) {
    const char *f = getenv("IMAGE_FS_FAULT");
    return f && !strcmp(f, name);
}

// Fails with e, noted in $IMAGE_FS_FAULT_SEEN.
int made(const char *name, int e) {
    if (const char *seen = getenv("IMAGE_FS_FAULT_SEEN")) {
        const int fd = real_open("open")(seen, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, name, strlen(name)) < 0 || write(fd, "\n", 1) < 0) {
                // the test then sees no fault made
            }
            close(fd);
        }
    }
    errno = e;
    return -1;
}

int open_as(const char *sym, const char *path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE && fault("no-tmpfile"))
        return made("no-tmpfile", EOPNOTSUPP);
    return real_open(sym)(path, flags, mode);
}

mode_t mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return open_as("open", path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return open_as("open64", path, flags, mode);
}

__attribute__((visibility("default"))) int linkat(int olddir, const char *old, int newdir,
                                                  const char *to, int flags) {
    if (fault("no-link") && ((flags & AT_EMPTY_PATH) || !strncmp(old, "/proc/self/fd/", 14)))
        return made("no-link", ENOENT);
    typedef int (*LinkatFn)(int, const char *, int, const char *, int);
    static LinkatFn real;
    if (!real)
        real = reinterpret_cast<LinkatFn>(dlsym(RTLD_NEXT, "linkat"));
    return real(olddir, old, newdir, to, flags);
}

} // extern "C"
