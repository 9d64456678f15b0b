// The operation log: one line per stand-in operation, e.g.
// "read mtd1 0 65536 = 65536". Tests compare these lines literally.
#pragma once

#include <cstdint>
#include <string>

namespace mtdsim {

// Appends `line` and a newline with a single write() on an O_APPEND
// descriptor, so concurrent or killed processes never leave half lines.
void oplog_append(const std::string &path, const std::string &line);

// "O_RDONLY", "O_WRONLY", "O_RDWR", then "|O_SYNC" when set.
std::string open_flags_text(int flags);

// "ok"-less results: a count/offset in decimal, or the errno name when
// err != 0.
std::string result_text(int64_t value, int err);

} // namespace mtdsim
