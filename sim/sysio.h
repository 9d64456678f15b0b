// The few C library calls the stand-in needs for its own files (image,
// log, device stand-ins). In the preload library these must bypass our own
// interposed open/read/write/close, so each binary supplies its own
// definitions: preload.cpp calls the next library's functions, the launcher
// calls libc directly.
#pragma once

#include <sys/types.h>

namespace mtdsim {

int sys_open(const char *path, int flags, mode_t mode);
int sys_close(int fd);
ssize_t sys_write(int fd, const void *buf, size_t n);
// Only the preload library has this one.
int sys_flock(int fd, int op);

} // namespace mtdsim
