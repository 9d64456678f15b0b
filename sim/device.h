// The stand-in mtdchar devices and /proc/mtd, as seen through the
// interposed C library calls in preload.cpp. Each returns what the C library
// call would: a result, or -1 with errno set.
#pragma once

#include <sys/types.h>

namespace mtdsim {

// True for the paths the stand-in owns, once the environment turns it on
// (configuring it lazily on the first such path).
bool sim_owns_proc(const char *path);
bool sim_owns_dev(const char *path);   // anything under /dev/mtd
bool sim_owns_sysfs(const char *path); // /sys/class/mtd/mtd<digits>/dev
// True for descriptors returned by sim_open_dev and not yet closed.
bool sim_tracked(int fd);
// True for descriptors returned by sim_open_sysfs and not yet closed: only
// flock and close are the stand-in's, the rest is a plain file.
bool sim_tracked_sysfs(int fd);
// A tracked device descriptor opened for writing.
bool sim_writable(int fd);

int sim_open_proc(int flags);
int sim_open_dev(const char *path, int flags);
int sim_open_sysfs(const char *path, int flags);
int sim_ioctl(int fd, unsigned long request, void *arg);
ssize_t sim_read(int fd, void *buf, size_t n);
ssize_t sim_write(int fd, const void *buf, size_t n);
off64_t sim_seek(int fd, off64_t offset, int whence);
int sim_flock(int fd, int op); // device and sysfs descriptors
int sim_close(int fd);         // device and sysfs descriptors
// A descriptor number came back from a real open: any entry still holding
// it is stale (its owner closed it behind our back).
void sim_forget(int fd);

int sim_reset();

} // namespace mtdsim
