// The image file: its length, reads at an offset, and replacing it whole
// through a temporary file next to it, so that a failure leaves the old
// file as it was. Plain C library and POSIX.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace mtdimage {

// An open descriptor, closed on scope exit.
class FileFd {
public:
    explicit FileFd(int fd) : fd_(fd) {}
    ~FileFd();
    FileFd(const FileFd &) = delete;
    FileFd &operator=(const FileFd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The length of an open file (regular or a device), -1 with errno set.
int64_t file_length(int fd);

// A ReadAt (image_read.h) on a descriptor held in ctx: n bytes at at.
bool file_read_at(void *ctx, uint64_t at, uint8_t *buf, uint32_t n);

// Writes all n bytes; false with errno set.
bool file_write_all(int fd, const uint8_t *buf, size_t n);

// A new version of the file at path, written to a temporary file in the
// same directory and renamed over path by commit(); dropped, the temporary
// file is removed and path is left alone. The new file gets the old one's
// mode, or for a new path 0666 less the umask. A symbolic link at path is
// followed: its target is replaced.
class Replacement {
public:
    Replacement() = default;
    ~Replacement();
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;

    // False with the reason in err.
    bool open(const char *path, char *err, size_t errlen);
    int fd() const { return fd_; }
    // Flushes the new file to the disk and renames it over path.
    bool commit(char *err, size_t errlen);

private:
    char *target_ = nullptr; // the path renamed over
    char *temp_ = nullptr;   // the temporary file, while it exists
    int fd_ = -1;
};

} // namespace mtdimage
