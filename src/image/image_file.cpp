#include "image_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "holders.h"

namespace mtdimage {

using mtdtext::Buffer;

namespace {

constexpr size_t chunk = 1024 * 1024;

// n bytes of from at off into to at the same offset, through a buffer.
bool copy_by_hand(int from, int to, uint64_t off, uint64_t n) {
    Buffer buf(chunk);
    if (!buf) {
        errno = ENOMEM;
        return false;
    }
    while (n) {
        const size_t want = n < chunk ? static_cast<size_t>(n) : chunk;
        const ssize_t got = pread(from, buf.data(), want, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO; // the file shrank under us
            return false;
        }
        if (lseek(to, static_cast<off_t>(off), SEEK_SET) < 0 ||
            !file_write_all(to, buf.data(), static_cast<size_t>(got)))
            return false;
        off += static_cast<uint64_t>(got);
        n -= static_cast<uint64_t>(got);
    }
    return true;
}

// n bytes of from at off into to at the same offset: in the kernel
// (copy_file_range, which may share the blocks), or by hand where it can
// not (another file system on an older kernel, no such call).
bool copy_range(int from, int to, uint64_t off, uint64_t n) {
    loff_t in = static_cast<loff_t>(off), out = in;
    while (n) {
        const size_t want = n < (1u << 30) ? static_cast<size_t>(n) : (1u << 30);
        const ssize_t done = copy_file_range(from, &in, to, &out, want, 0);
        if (done > 0) {
            n -= static_cast<uint64_t>(done);
            continue;
        }
        if (done == 0) {
            errno = EIO; // the file shrank under us
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        return copy_by_hand(from, to, static_cast<uint64_t>(in), n);
    }
    return true;
}

// The path a chain of symbolic links at path ends at, whether a file is
// there or not (a dangling link names the file to make); malloc'd, or
// null with errno set.
char *follow_links(const char *path) {
    char *p = strdup(path);
    for (int hops = 0; p; ++hops) {
        struct stat st;
        if (lstat(p, &st) != 0 || !S_ISLNK(st.st_mode))
            return p; // the caller's stat tells a new file from a failure
        char to[PATH_MAX];
        const ssize_t n = readlink(p, to, sizeof to);
        if (hops == 40 || n < 0 || n == sizeof to) {
            errno = hops == 40 ? ELOOP : n < 0 ? errno : ENAMETOOLONG;
            free(p);
            return nullptr;
        }
        // A relative link is relative to the directory it sits in.
        const char *slash = to[0] == '/' ? nullptr : strrchr(p, '/');
        const size_t dir = slash ? static_cast<size_t>(slash - p + 1) : 0;
        char *next = static_cast<char *>(malloc(dir + static_cast<size_t>(n) + 1));
        if (next) {
            memcpy(next, p, dir);
            memcpy(next + dir, to, static_cast<size_t>(n));
            next[dir + static_cast<size_t>(n)] = '\0';
        }
        free(p);
        p = next;
    }
    errno = ENOMEM;
    return nullptr;
}

// The directory part of path: "." for a bare name, "/" for one at the root.
char *dir_of(const char *path) {
    const char *slash = strrchr(path, '/');
    if (!slash)
        return strdup(".");
    const size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    char *d = static_cast<char *>(malloc(len + 1));
    if (d) {
        memcpy(d, path, len);
        d[len] = '\0';
    }
    return d;
}

// path.XXXXXX, malloc'd (nullptr with errno ENOMEM): the pattern of a
// temporary name next to path, its last six bytes made by mkostemp or
// next_name.
char *temp_pattern(const char *path) {
    const size_t len = strlen(path);
    char *t = static_cast<char *>(malloc(len + 8));
    if (!t) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(t, path, len);
    memcpy(t + len, ".XXXXXX", 8);
    return t;
}

// Gives the unnamed file fd the name to, through /proc/self/fd (any user),
// else AT_EMPTY_PATH (before Linux 6.10 only with CAP_DAC_READ_SEARCH).
// -1 with errno set; EEXIST when to is taken.
int link_unnamed(int fd, const char *to) {
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    return linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH);
}

// Where neither way can link an unnamed file: no /proc, and no privilege.
bool cannot_link(int e) {
    return e == ENOENT || e == EPERM;
}

// fchown, where a refusal only means the user's own owner or group stays.
bool give(int fd, uid_t uid, gid_t gid) {
    return fchown(fd, uid, gid) == 0;
}

// PATH.XXXXXX as mkstemp makes them: the last six bytes of name changed,
// from *x.
void next_name(char *name, uint64_t *x) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    *x = *x * 6364136223846793005u + 1442695040888963407u;
    char *tail = name + strlen(name) - 6;
    for (int i = 0; i < 6; ++i)
        tail[i] = letters[(*x >> (58 - 6 * i)) % 62];
}

// Gives the unnamed file fd a free name made from temp (PATH.XXXXXX),
// then renames it over target: 0; or the errno of the link, or 128 | the
// errno of the rename (the name then removed again), errnos past 127 as
// EIO.
int link_and_rename(int fd, char *temp, const char *target) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(now.tv_sec) << 30 ^
                 static_cast<uint64_t>(getpid()) << 40;
    int e = EEXIST;
    for (int tries = 0; tries < 100 && e == EEXIST; ++tries) {
        next_name(temp, &x);
        e = link_unnamed(fd, temp) == 0 ? 0 : errno;
    }
    if (e)
        return e < 128 ? e : EIO;
    if (rename(temp, target) == 0)
        return 0;
    e = errno;
    unlink(temp);
    return 128 | (e < 128 ? e : EIO);
}

// link_and_rename in a child that blocks every signal it can: a kill of
// the tool between the link and the rename would leave the new file under
// its temporary name, and the child, not killed with the tool, finishes
// both. It shares the memory (vfork) and only makes system calls.
int link_and_rename_in_child(int fd, char *temp, const char *target) {
    // Its exit status tells what happened: not reaped by the kernel for a
    // caller that ignored SIGCHLD.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, nullptr);
    sigset_t all;
    sigfillset(&all);
    const pid_t pid = vfork();
    if (pid == 0) {
        sigprocmask(SIG_BLOCK, &all, nullptr);
        _exit(link_and_rename(fd, temp, target));
    }
    int status = 0;
    if (pid < 0) // no child to be had: the tool does it
        return link_and_rename(fd, temp, target);
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return errno < 128 ? errno : EIO;
    return WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
}

} // namespace

bool fail_errno(const char *what, char *err, size_t errlen) {
    snprintf(err, errlen, "%s: %s", what, strerror(errno));
    return false;
}

int64_t file_length(int fd) {
    const off_t end = lseek(fd, 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

bool file_read_at(void *ctx, uint64_t at, uint8_t *buf, uint32_t n) {
    const int fd = *static_cast<const int *>(ctx);
    while (n) {
        const ssize_t got = pread(fd, buf, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO; // the file ended early: it shrank since its length was taken
            return false;
        }
        at += static_cast<uint64_t>(got);
        buf += got;
        n -= static_cast<uint32_t>(got);
    }
    return true;
}

bool memory_read_at(void *ctx, uint64_t at, uint8_t *buf, uint32_t n) {
    const Memory *m = static_cast<const Memory *>(ctx);
    if (at > m->len || n > m->len - at) {
        errno = EIO;
        return false;
    }
    memcpy(buf, m->data + at, n);
    return true;
}

bool file_read_whole(int fd, Memory *m) {
    size_t cap = 64 * 1024, len = 0;
    uint8_t *data = static_cast<uint8_t *>(malloc(cap));
    while (data) {
        if (len == cap) {
            uint8_t *grown =
                cap <= SIZE_MAX / 2 ? static_cast<uint8_t *>(realloc(data, cap * 2)) : nullptr;
            if (!grown)
                break;
            data = grown;
            cap *= 2;
        }
        const ssize_t got = read(fd, data + len, cap - len);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            free(data);
            return false;
        }
        if (got == 0) {
            m->data = data;
            m->len = len;
            return true;
        }
        len += static_cast<size_t>(got);
    }
    free(data);
    errno = ENOMEM;
    return false;
}

bool file_write_all(int fd, const uint8_t *buf, size_t n) {
    while (n) {
        const ssize_t done = write(fd, buf, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            if (done == 0)
                errno = ENOSPC;
            return false;
        }
        buf += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

bool file_copy(int from, int to, uint64_t len) {
    for (uint64_t at = 0; at < len;) {
        off_t data = lseek(from, static_cast<off_t>(at), SEEK_DATA);
        off_t hole;
        if (data < 0 && errno == ENXIO)
            break; // a hole up to the end
        if (data < 0 && errno != EINVAL)
            return false;
        if (data < 0) { // no holes known here: all data
            data = static_cast<off_t>(at);
            hole = static_cast<off_t>(len);
        } else if ((hole = lseek(from, data, SEEK_HOLE)) < 0) {
            return false;
        }
        const uint64_t from_at = static_cast<uint64_t>(data);
        const uint64_t to_at =
            static_cast<uint64_t>(hole) < len ? static_cast<uint64_t>(hole) : len;
        if (from_at >= len)
            break;
        if (!copy_range(from, to, from_at, to_at - from_at))
            return false;
        at = to_at;
    }
    // The length, for a hole at the end.
    return ftruncate(to, static_cast<off_t>(len)) == 0;
}

Replacement::~Replacement() {
    if (fd_ >= 0)
        ::close(fd_);
    if (temp_)
        unlink(temp_);
    free(temp_);
    free(target_);
}

bool Replacement::open(const char *path, char *err, size_t errlen) {
    target_ = follow_links(path);
    if (!target_) {
        snprintf(err, errlen, "%s", errno == ENOMEM ? "not enough memory" : strerror(errno));
        return false;
    }
    struct stat st;
    if (stat(target_, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            snprintf(err, errlen, "not a regular file");
            return false;
        }
        mode_ = st.st_mode & 07777;
        uid_ = st.st_uid;
        gid_ = st.st_gid;
    } else if (errno == ENOENT) {
        fresh_ = true;
        const mode_t mask = umask(0);
        umask(mask);
        mode_ = 0666 & ~mask;
    } else {
        snprintf(err, errlen, "%s", strerror(errno));
        return false;
    }

    // In the directory of the file it replaces, so that the rename stays on
    // one file system. Unnamed where the file system allows.
    char *dir = dir_of(target_);
    if (!dir) {
        snprintf(err, errlen, "not enough memory");
        return false;
    }
    fd_ = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const int e = errno;
    free(dir);
    unnamed_ = fd_ >= 0;
    // No O_TMPFILE on this file system (or kernel): a named one.
    if (fd_ < 0 && (e == EOPNOTSUPP || e == EISDIR || e == EINVAL))
        fd_ = make_named();
    else if (fd_ < 0)
        errno = e;
    if (fd_ < 0)
        return fail_errno("cannot create a temporary file next to it", err, errlen);
    return dress(fd_, err, errlen);
}

int Replacement::make_named() {
    temp_ = temp_pattern(target_);
    if (!temp_)
        return -1;
    const int fd = mkostemp(temp_, O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        free(temp_);
        temp_ = nullptr;
        errno = e;
    }
    return fd;
}

bool Replacement::dress(int fd, char *err, size_t errlen) {
    // The old owner and group where the user may give them (root; a group
    // the user is in), else the user's own as for any file they make; the
    // mode after, as a change of owner clears set-id bits.
    struct stat now;
    if (!fresh_ && fstat(fd, &now) == 0 && (now.st_uid != uid_ || now.st_gid != gid_) &&
        !give(fd, uid_, gid_) && now.st_gid != gid_)
        give(fd, static_cast<uid_t>(-1), gid_);
    if (fchmod(fd, mode_) != 0)
        return fail_errno("cannot set the mode of the temporary file", err, errlen);
    return true;
}

bool Replacement::commit(char *err, size_t errlen) {
    if (fsync(fd_) != 0)
        return fail_errno("writing failed", err, errlen);
    if (unnamed_) {
        // Straight into a path that was free; else linked and renamed over
        // it (link_temp).
        if (fresh_ && link_unnamed(fd_, target_) == 0)
            return close_new(err, errlen);
        if (fresh_ && errno != EEXIST && !cannot_link(errno))
            return fail_errno("cannot give the new file its name", err, errlen);
        if (!link_temp(err, errlen))
            return false;
        if (unnamed_)
            return close_new(err, errlen);
        // else copied into a named file, renamed as any named one
    }
    // A named file's last write errors may show at its close (NFS).
    if (!close_new(err, errlen))
        return false;
    if (rename(temp_, target_) != 0)
        return fail_errno("cannot rename the temporary file over it", err, errlen);
    free(temp_);
    temp_ = nullptr;
    return true;
}

bool Replacement::close_new(char *err, size_t errlen) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        return fail_errno("writing failed", err, errlen);
    return true;
}

bool Replacement::link_temp(char *err, size_t errlen) {
    temp_ = temp_pattern(target_);
    if (!temp_) {
        snprintf(err, errlen, "not enough memory");
        return false;
    }
    int e = link_and_rename_in_child(fd_, temp_, target_);
    // Without /proc, Linux 6.10 and later let the file's opener link it
    // with AT_EMPTY_PATH, not its child: the tool then does both steps
    // itself, and a kill between them can leave the name.
    if (cannot_link(e))
        e = link_and_rename(fd_, temp_, target_);
    free(temp_);
    temp_ = nullptr;
    if (e == 0)
        return true;
    if (cannot_link(e))
        return copy_to_named(err, errlen);
    errno = e & 127;
    return e & 128 ? fail_errno("cannot rename the temporary file over it", err, errlen)
                   : fail_errno("cannot give the new file its name", err, errlen);
}

bool Replacement::copy_to_named(char *err, size_t errlen) {
    // Neither way can name the unnamed file here: its bytes go into a
    // named one, which takes its place as the file dropped on a failure.
    const int64_t len = file_length(fd_);
    if (len < 0)
        return fail_errno("writing failed", err, errlen);
    const int named = make_named();
    if (named < 0)
        return fail_errno("cannot create a temporary file next to it", err, errlen);
    const int unnamed = fd_;
    fd_ = named;
    unnamed_ = false;
    const bool copied = file_copy(unnamed, named, static_cast<uint64_t>(len)) && fsync(named) == 0;
    const int e = errno;
    ::close(unnamed);
    errno = e;
    if (!copied)
        return fail_errno("writing failed", err, errlen);
    return dress(named, err, errlen);
}

} // namespace mtdimage
