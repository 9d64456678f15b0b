// Small owners for the C resources the tool uses, so every path out of a
// function releases what it took. No libstdc++ needed.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace mtdtext {

// An open file descriptor, closed on scope exit.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A heap buffer, released on scope exit. Its bytes start undefined: every
// user fills what it reads. A failed allocation leaves data() null for the
// caller to report; nothing aborts.
class Buffer {
public:
    // malloc(0) may legally give null; one spare byte keeps "no memory"
    // and "no bytes" apart.
    explicit Buffer(size_t size) : p_(static_cast<uint8_t *>(malloc(size ? size : 1))) {}
    // None at all: data() null, for a caller that uses room of its own.
    Buffer() : p_(nullptr) {}
    ~Buffer() { free(p_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    uint8_t *data() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    uint8_t *p_;
};

} // namespace mtdtext
