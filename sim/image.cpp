// Flash contents on top of a plain image file.
#include "image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio.h"

namespace mtdsim {

namespace {

// Keeps flash contents in an ordinary file in which erased bytes are 0xFF, and reads, overwrites,
// erases or NOR-programs spans of it. Every operation opens the image through ImageFd and closes
// it on return, so no descriptor or file position survives between calls. The work ends in
// positioned loops that return 0 or an errno value; only image_prepare, which has to run first to
// create the file, reports by bool and message.
const size_t kChunk = 64 * 1024;

} // namespace

ImageFd::ImageFd(const std::string &path, int flags)
    : fd_(sys_open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    // Saved at once, before another call can change errno; callers test err() before they use the
    // descriptor.
    err_ = fd_ < 0 ? errno : 0;
}

ImageFd::~ImageFd() {
    if (fd_ >= 0)
        sys_close(fd_);
}

// Loops over short reads until n bytes are filled. Reading 10 bytes at offset 4 of an 8-byte file
// gives 4 stored bytes, then six 0xFF.
int pread_all(int fd, void *buf, size_t n, uint64_t off) {
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (r == 0) {
            // Past the end of a short image: unwritten flash reads erased.
            memset(p, 0xFF, n);
            return 0;
        }
        p += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return 0;
}

// On an error, the bytes written by earlier rounds stay in the file.
int pwrite_all(int fd, const void *buf, size_t n, uint64_t off) {
    const auto *p = static_cast<const unsigned char *>(buf);
    while (n > 0) {
        ssize_t r = pwrite(fd, p, n, static_cast<off_t>(off));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return 0;
}

namespace {

// Writes from one chunk-sized buffer: 150000 bytes go out as 65536, 65536 and 18928.
int fill_ff(int fd, uint64_t off, uint64_t n) {
    unsigned char ff[kChunk];
    memset(ff, 0xFF, sizeof ff);
    while (n > 0) {
        size_t part = n < kChunk ? static_cast<size_t>(n) : kChunk;
        if (int e = pwrite_all(fd, ff, part, off))
            return e;
        off += part;
        n -= part;
    }
    return 0;
}

} // namespace

bool image_prepare(const std::string &path, uint64_t size, std::string *err) {
    ImageFd img(path, O_RDWR | O_CREAT);
    struct stat st;
    int e = img.err();
    if (!e && fstat(img.fd(), &st) != 0)
        e = errno;
    // Only the missing tail is filled, so existing contents survive a restart and a longer file is
    // not cut.
    if (!e && static_cast<uint64_t>(st.st_size) < size)
        e = fill_ff(img.fd(), static_cast<uint64_t>(st.st_size),
                    size - static_cast<uint64_t>(st.st_size));
    if (e) {
        *err = "cannot prepare flash image '" + path + "': " + strerror(e);
        return false;
    }
    return true;
}

int image_read(const std::string &image, uint64_t off, void *buf, size_t n) {
    if (n == 0)
        return 0;
    ImageFd img(image, O_RDONLY);
    if (img.err())
        return img.err();
    // Straight into the caller's buffer, so a sanitizer's pread interceptor
    // checks the buffer the program handed us.
    return pread_all(img.fd(), buf, n, off);
}

// Unlike nor_program, this can turn 0 bits back into 1.
int image_overwrite(const std::string &image, uint64_t off, const void *data, size_t n) {
    if (n == 0)
        return 0;
    ImageFd img(image, O_RDWR);
    if (img.err())
        return img.err();
    return pwrite_all(img.fd(), data, n, off);
}

int image_erase(const std::string &image, uint64_t off, uint64_t n) {
    if (n == 0)
        return 0;
    ImageFd img(image, O_RDWR);
    if (img.err())
        return img.err();
    return fill_ff(img.fd(), off, n);
}

namespace {

// NOR programming over the image, a chunk at a time: with write, the data
// is ANDed in; without, it is only checked that no bit would have to go
// from 0 to 1 (EIO).
int nor_and(const std::string &image, uint64_t off, const void *data, size_t n, bool write) {
    if (n == 0)
        return 0;
    ImageFd img(image, write ? O_RDWR : O_RDONLY);
    if (img.err())
        return img.err();
    const auto *src = static_cast<const unsigned char *>(data);
    unsigned char old[kChunk];
    for (size_t done = 0; done < n; done += kChunk) {
        size_t part = n - done < kChunk ? n - done : kChunk;
        if (int e = pread_all(img.fd(), old, part, off + done))
            return e;
        for (size_t i = 0; i < part; ++i) {
            // ~old has a 1 for each bit already programmed to 0. Over 0xF0, 0x30 fits, but 0x0F
            // needs four such bits raised and is refused.
            if (!write && (src[done + i] & ~old[i]))
                return EIO;
            // When writing, 0x0F over 0xF0 leaves 0x00 without an error. When checking, only the
            // local buffer changes.
            old[i] &= src[done + i];
        }
        if (write)
            if (int e = pwrite_all(img.fd(), old, part, off + done))
                return e;
    }
    return 0;
}

} // namespace

// program() checks every run with this before storing any, so a refused write leaves the image
// untouched.
int nor_fits(const std::string &image, uint64_t off, const void *data, size_t n) {
    return nor_and(image, off, data, n, false);
}

int nor_program(const std::string &image, uint64_t off, const void *data, size_t n) {
    return nor_and(image, off, data, n, true);
}

} // namespace mtdsim
