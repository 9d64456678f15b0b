// What every /init of the target VM sets up first: /proc, /dev (devtmpfs)
// and /sys, where the tool takes its partition lock, and a console quiet
// enough that kernel messages do not split the report lines. Plain C
// library.
#pragma once

namespace support {

void vm_init_mounts();

} // namespace support
