// Lines of the stand-in's op log (doc/mtdsim.md), as the host tests compare
// them.
#pragma once

namespace support {

// Whether got is a whole read of the device that want reads, over at least
// want's bytes: "read mtd2 0 65536 = 65536" covers "read mtd2 0 8 = 8". A
// failed or short read covers only itself. A read-back that covers more
// than a test expects still checks the bytes the step programmed: how
// much is read back is pinned at the write plan, not in every op log.
bool read_covers(const char *got, const char *want);

} // namespace support
