// The image file: its length, reads at an offset, a copy that keeps its
// holes, a whole read of a stream, and replacing a file whole so that a
// failure, or a kill, leaves the old file as it was. Plain C library and
// POSIX (Linux's O_TMPFILE and copy_file_range where there are).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace mtdimage {

// "-" for a file: the standard input, or output, as the command line
// names it.
inline bool is_standard_stream(const char *path) {
    return path[0] == '-' && path[1] == '\0';
}

// what, then errno's text, in err; false, for a caller's return.
bool fail_errno(const char *what, char *err, size_t errlen);

// The length of an open file (regular or a device), -1 with errno set (a
// pipe: ESPIPE).
int64_t file_length(int fd);

// A ReadAt (image_read.h) on a descriptor held in ctx: n bytes at at.
bool file_read_at(void *ctx, uint64_t at, uint8_t *buf, uint32_t n);

// Bytes held in memory, for a ReadAt on a stream read whole.
struct Memory {
    uint8_t *data; // malloc'd; the owner frees it
    uint64_t len;
};

// A ReadAt on a Memory held in ctx; an early end is EIO, as for a file.
bool memory_read_at(void *ctx, uint64_t at, uint8_t *buf, uint32_t n);

// Everything fd gives until its end, in m (data malloc'd, freed by the
// caller; a zero length still has a buffer). False with errno set.
bool file_read_whole(int fd, Memory *m);

// Writes all n bytes; false with errno set.
bool file_write_all(int fd, const uint8_t *buf, size_t n);

// The first len bytes of from into to at the same offsets, to then len
// bytes long: only the data between from's holes is copied (in the kernel
// where it can), so a sparse file stays sparse. False with errno set.
bool file_copy(int from, int to, uint64_t len);

// A new version of the file at path, built in a file of its own in the
// same directory and put in path's place by commit(); dropped, the new
// file goes and path is left alone. Where the file system can, the new
// file has no name until commit() (O_TMPFILE), which links it in and
// renames it over path in a child that a kill of the tool does not stop,
// so a kill leaves the old file or the new one and nothing else;
// elsewhere it is PATH.XXXXXX, removed on every failure.
// The new file gets the old one's mode, and its owner and group where the
// user may give them (else the user's); a new path gets 0666 less the
// umask. A symbolic link at path is followed, a dangling one too: the file
// it points to is replaced or made.
class Replacement {
public:
    Replacement() = default;
    ~Replacement();
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;

    // False with the reason in err.
    bool open(const char *path, char *err, size_t errlen);
    int fd() const { return fd_; }
    // Flushes the new file to the disk and puts it in path's place.
    bool commit(char *err, size_t errlen);

private:
    int make_named();
    bool dress(int fd, char *err, size_t errlen);
    bool close_new(char *err, size_t errlen);
    bool link_temp(char *err, size_t errlen);
    bool copy_to_named(char *err, size_t errlen);

    char *target_ = nullptr; // the path replaced
    char *temp_ = nullptr;   // the new file's name, while it has one
    int fd_ = -1;
    bool unnamed_ = false; // fd_ is an O_TMPFILE, no name yet
    bool fresh_ = false;   // no file at target_ when opened
    mode_t mode_ = 0;      // the new file's mode, owner and group
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

} // namespace mtdimage
