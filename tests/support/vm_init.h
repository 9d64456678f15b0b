// What every /init of the target VM sets up first: /proc, /dev (devtmpfs)
// and /sys, where the tool takes its partition lock, and a console quiet
// enough that kernel messages do not split the report lines; and the way
// out. Plain C library.
#pragma once

namespace support {

void vm_init_mounts();

// Writes the file systems back and powers the VM off: qemu exits.
[[noreturn]] void vm_power_off();

} // namespace support
