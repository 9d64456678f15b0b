#include "oplog.h"

#include <fcntl.h>

#include "config.h"
#include "sysio.h"

namespace mtdsim {

void oplog_append(const std::string &path, const std::string &line) {
    if (path.empty())
        return;
    // Opened per line: the program may close every descriptor it does not
    // own, and a per-line open keeps the log correct across fork and exec.
    int fd = sys_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    (void)sys_write(fd, text.data(), text.size());
    sys_close(fd);
}

std::string open_flags_text(int flags) {
    std::string s;
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        s = "O_RDONLY";
        break;
    case O_WRONLY:
        s = "O_WRONLY";
        break;
    case O_RDWR:
        s = "O_RDWR";
        break;
    default:
        s = "O_ACCMODE";
        break;
    }
    if ((flags & O_SYNC) == O_SYNC)
        s += "|O_SYNC";
    return s;
}

std::string result_text(int64_t value, int err) {
    return err ? errno_text(err) : std::to_string(value);
}

} // namespace mtdsim
