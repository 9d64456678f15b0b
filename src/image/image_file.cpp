#include "image_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mtdimage {

FileFd::~FileFd() {
    if (fd_ >= 0)
        ::close(fd_);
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

Replacement::~Replacement() {
    if (fd_ >= 0)
        ::close(fd_);
    if (temp_)
        unlink(temp_);
    free(temp_);
    free(target_);
}

bool Replacement::open(const char *path, char *err, size_t errlen) {
    struct stat st;
    mode_t mode;
    struct stat link;
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
        target_ = realpath(path, nullptr);
        if (!target_) {
            snprintf(err, errlen, "%s", strerror(errno));
            return false;
        }
    } else {
        target_ = strdup(path);
        if (!target_) {
            snprintf(err, errlen, "not enough memory");
            return false;
        }
    }
    if (stat(target_, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            snprintf(err, errlen, "not a regular file");
            return false;
        }
        mode = st.st_mode & 07777;
    } else if (errno == ENOENT) {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    } else {
        snprintf(err, errlen, "%s", strerror(errno));
        return false;
    }

    // PATH.XXXXXX, in the directory of the file it replaces, so that the
    // rename stays on one file system.
    const size_t len = strlen(target_);
    temp_ = static_cast<char *>(malloc(len + 8));
    if (!temp_) {
        snprintf(err, errlen, "not enough memory");
        return false;
    }
    memcpy(temp_, target_, len);
    memcpy(temp_ + len, ".XXXXXX", 8);
    fd_ = mkstemp(temp_);
    if (fd_ < 0) {
        snprintf(err, errlen, "cannot create a temporary file next to it: %s", strerror(errno));
        free(temp_);
        temp_ = nullptr;
        return false;
    }
    if (fchmod(fd_, mode) != 0) {
        snprintf(err, errlen, "cannot set the mode of the temporary file: %s", strerror(errno));
        return false;
    }
    return true;
}

bool Replacement::commit(char *err, size_t errlen) {
    if (fsync(fd_) != 0) {
        snprintf(err, errlen, "writing failed: %s", strerror(errno));
        return false;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        snprintf(err, errlen, "writing failed: %s", strerror(errno));
        return false;
    }
    if (rename(temp_, target_) != 0) {
        snprintf(err, errlen, "cannot rename the temporary file over it: %s", strerror(errno));
        return false;
    }
    free(temp_);
    temp_ = nullptr;
    return true;
}

} // namespace mtdimage
