// Lists the cases of the case table that need no flash, for runs where the
// tool has none (qemu-user: the host's /proc has no mtd, and there are no MTD
// ioctls): the cases without /proc/mtd, and those whose op log is declared
// empty (the tool never looks at the flash).
//
//   flashless-cases TABLE OUTDIR glibc|uclibc|musl
//
// Writes OUTDIR/N/ for each case: name, argv (argv[0] and the arguments,
// each ending in a zero byte), stderr and status (the C library's own where
// the table has them), and noproc when the case wants
// /proc/mtd missing. Prints the number of cases.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "case_table.h"

namespace {

bool flashless(const cases::Case &c) {
    if (c.host_only || c.after >= 0)
        return false;
    return c.no_proc || c.no_log;
}

bool put(const std::string &path, const void *data, size_t len) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

bool put(const std::string &path, const std::string &s) {
    return put(path, s.data(), s.size());
}

std::string text(const cases::Bytes &b) {
    return std::string(reinterpret_cast<const char *>(b.data), b.len);
}

} // namespace

int main(int argc, char **argv) {
    cases::Libc libc;
    if (argc != 4 || !cases::libc_parse(argv[3], &libc)) {
        fprintf(stderr, "usage: flashless-cases TABLE OUTDIR glibc|uclibc|musl\n");
        return 2;
    }
    cases::Table t;
    char err[512];
    if (!cases::table_load(argv[1], &t, err, sizeof err)) {
        fprintf(stderr, "flashless-cases: %s\n", err);
        return 1;
    }
    if (mkdir(argv[2], 0755) != 0 && errno != EEXIST) {
        perror(argv[2]);
        return 1;
    }
    int n = 0;
    for (int i = 0; i < t.ncases; ++i) {
        const cases::Case &c = t.cases[i];
        if (!flashless(c))
            continue;
        std::string dir = std::string(argv[2]) + "/" + std::to_string(++n);
        if (mkdir(dir.c_str(), 0755) != 0) {
            perror(dir.c_str());
            return 1;
        }
        std::string args = c.argv0.len ? text(c.argv0) : std::string("mtdtext");
        args += '\0';
        for (int a = 0; a < c.nargs; ++a)
            args += text(c.args[a]) + '\0';
        const cases::Bytes &want = cases::case_stderr(c, libc);
        bool ok = put(dir + "/name", std::string(c.name) + "\n") && put(dir + "/argv", args) &&
                  put(dir + "/stderr", want.data, want.len) &&
                  put(dir + "/status", std::to_string(cases::case_status(c, libc)) + "\n") &&
                  (!c.no_proc || put(dir + "/noproc", ""));
        if (!ok) {
            perror(dir.c_str());
            return 1;
        }
    }
    cases::table_free(&t);
    printf("%d\n", n);
    return 0;
}
