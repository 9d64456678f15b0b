// Small owners for the C resources the tool uses, so every path out of a
// function releases what it took. No libstdc++ needed.
#pragma once

#include <stdint.h>
#include <stdio.h>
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

// A stdio stream, closed on scope exit.
class Stream {
public:
    explicit Stream(FILE *f) : f_(f) {}
    ~Stream() {
        if (f_)
            fclose(f_);
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    FILE *get() const { return f_; }

private:
    FILE *f_;
};

// A heap buffer, released on scope exit. Its bytes start undefined: every
// user fills what it reads. A failed allocation leaves data() null for the
// caller to report; nothing aborts.
class Buffer {
public:
    // malloc(0) may legally give null; one spare byte keeps "no memory"
    // and "no bytes" apart.
    explicit Buffer(size_t size) : p_(static_cast<uint8_t *>(malloc(size ? size : 1))) {}
    ~Buffer() { free(p_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    uint8_t *data() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    uint8_t *p_;
};

} // namespace mtdtext
