// The flash image file and the ways bytes get into it. Every change goes to
// the file at once (pwrite), so the contents outlive a killed process like
// flash outlives a power cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mtdsim {

// Creates the image if missing and pads it with 0xFF (erased flash) up to
// `size` bytes. Existing contents are kept. Returns false with a message.
bool image_prepare(const std::string &path, uint64_t size, std::string *err);

// An image or sidecar file opened for one operation: the program under
// test may close or dup2 over descriptors it does not know about, and a
// fresh open costs nothing next to what the tests do.
class ImageFd {
public:
    ImageFd(const std::string &path, int flags);
    ~ImageFd();
    ImageFd(const ImageFd &) = delete;
    ImageFd &operator=(const ImageFd &) = delete;
    int fd() const { return fd_; }
    int err() const { return err_; }

private:
    int fd_;
    int err_;
};

// Whole transfers, retried on EINTR; 0 or an errno value. Reading past the
// end of the file gives 0xFF, as unwritten flash reads.
int pread_all(int fd, void *buf, size_t n, uint64_t off);
int pwrite_all(int fd, const void *buf, size_t n, uint64_t off);

// Each returns 0 or an errno value.
int image_read(const std::string &image, uint64_t off, void *buf, size_t n);
// New bytes replace the old ones (RAM).
int image_overwrite(const std::string &image, uint64_t off, const void *data, size_t n);
// Sets the range to 0xFF.
int image_erase(const std::string &image, uint64_t off, uint64_t n);
// Flash programming can only clear bits: new = old AND data (NOR, NAND).
int nor_program(const std::string &image, uint64_t off, const void *data, size_t n);
// EIO when the data needs a 0 bit to become 1, else 0.
int nor_fits(const std::string &image, uint64_t off, const void *data, size_t n);

} // namespace mtdsim
