#include "vm_init.h"

#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

namespace support {

void vm_init_mounts() {
    mkdir("/proc", 0555);
    mkdir("/dev", 0755);
    mkdir("/sys", 0555);
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    // Console log level 1: driver warnings (nandsim's above all) stay off.
    klogctl(8, nullptr, 1);
}

void vm_power_off() {
    sync();
    reboot(RB_POWER_OFF);
    for (;;)
        pause();
}

} // namespace support
