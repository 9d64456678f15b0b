// mtdtext-powercut: /init of the power-cut boots in the target VM.
//
// Every boot first runs `/mtdtext -r` and says which of the six texts it
// printed, or that it printed an empty or a torn one: that is what the cut
// of the boot before left. With POWERCUT=cycle it then stores the six texts
// in turn with `/mtdtext -w`, from text POWERCUT_FIRST on, until the host
// kills the VM (or POWERCUT_WRITES writes are done; then it powers off).
// Each write is announced on the console, drained to the host, before the
// tool starts, so the host knows what was being written when the power
// went. POWERCUT=read only reads. Settings come as kernel command line words
// (dotless NAME=VALUE reach /init's environment). Console lines:
//
//   @@ CUT BOOT mode
//   @@ CUT READ K|empty|torn LENGTH HASH [excerpt]   (K: 0..5; LENGTH without
//                                                    the newline, HASH of all)
//   @@ CUT START
//   @@ CUT WRITE K
//   @@ CUT DONE K MS [FAIL why]
//   @@ CUT END MS
//
// Plain C library: static, uClibc.

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "escape.h"
#include "spawn.h"
#include "vm_init.h"

namespace {

constexpr const char tool[] = "/mtdtext";
constexpr int run_timeout_s = 120;
constexpr size_t excerpt_size = 200;

// The six texts. Lengths differ, and so do the letters, except where one
// text is another with bits cleared: 2 is 1 and 4 is 3 so (text, length
// field and all), so those writes need no erase on NOR. 3, 4 and 5 are
// longer than a 64 KiB erase block: their records span blocks 0 and 1.
constexpr int ntexts = 6;
constexpr size_t text_lengths[ntexts] = {
    33,        // payload 0x23
    0x777 - 2, // block 0 only
    0x555 - 2, // 1 with bits cleared: field "555" over "777"
    0x17777 - 2,
    0x15555 - 2, // 3 with bits cleared, across both blocks
    70000,
};

uint32_t mix(uint32_t i) {
    return (i * 2654435761u) >> 13;
}

void text_fill(int k, char *t) {
    for (size_t i = 0; i < text_lengths[k]; ++i) {
        const uint32_t m = mix(static_cast<uint32_t>(i));
        switch (k) {
        case 0:
            t[i] = static_cast<char>('0' + i % 10);
            break;
        case 1:
            t[i] = static_cast<char>('p' + (m & 7));
            break;
        case 2:
            t[i] = static_cast<char>(('p' + (m & 7)) & ~0x02);
            break;
        case 3:
            t[i] = static_cast<char>('P' + (m & 7));
            break;
        case 4:
            t[i] = static_cast<char>(('P' + (m & 7)) & ~0x04);
            break;
        default:
            t[i] = static_cast<char>('a' + m % 26);
            break;
        }
    }
}

// One console line, in one write, and on its way to the host before this
// returns: the tty would otherwise still hold it when the VM dies.
void line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void line(const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n <= 0)
        return;
    size_t left = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    const char *p = text;
    while (left > 0) {
        const ssize_t w = write(1, p, left);
        if (w <= 0)
            break;
        p += w;
        left -= static_cast<size_t>(w);
    }
    tcdrain(1);
}

[[noreturn]] void fatal(const char *why) {
    line("@@ CUT FATAL %s\n", why);
    support::vm_power_off();
}

long now_ms() {
    timeval t;
    gettimeofday(&t, nullptr);
    return t.tv_sec * 1000L + t.tv_usec / 1000L;
}

// FNV-1a, 32 bits: enough to tell torn reads apart.
uint32_t hash(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

bool run_tool(char **argv, support::Child *c) {
    char *envp[] = {const_cast<char *>("PATH=/"), nullptr};
    support::Launch how;
    how.path = tool;
    how.argv = argv;
    how.envp = envp;
    how.merge = false;
    how.timeout_s = run_timeout_s;
    return support::child_start(c, how) && support::child_wait(c);
}

// What -r printed, against the six texts: exactly one of them and its
// newline on stderr, or the newline alone, nothing on stdout, exit 0.
void read_check(char *const *texts, const size_t *lens) {
    char *argv[] = {const_cast<char *>(tool), const_cast<char *>("-r"), nullptr};
    support::Child c;
    if (!run_tool(argv, &c))
        fatal("can not run the tool");
    const support::Bytes &e = c.err;
    const uint32_t h = hash(e.data, e.len);
    const bool clean = c.status == 0 && c.out.len == 0 && e.len > 0 && e.data[e.len - 1] == '\n';
    if (clean && e.len == 1) {
        line("@@ CUT READ empty 0 %08x\n", h);
        support::child_free(&c);
        return;
    }
    for (int k = 0; clean && k < ntexts; ++k) {
        if (e.len == lens[k] + 1 && memcmp(e.data, texts[k], lens[k]) == 0) {
            line("@@ CUT READ %d %zu %08x\n", k, e.len - 1, h);
            support::child_free(&c);
            return;
        }
    }
    // Torn: show where it leaves the text it starts like, and its end.
    int like = 0;
    size_t same = 0;
    for (int k = 0; k < ntexts; ++k) {
        size_t i = 0;
        while (i < e.len && i < lens[k] && e.data[i] == static_cast<uint8_t>(texts[k][i]))
            ++i;
        if (i > same) {
            same = i;
            like = k;
        }
    }
    char from[excerpt_size], tail[excerpt_size];
    const size_t shown = e.len - same < 24 ? e.len - same : 24;
    support::escape_into(from, sizeof from, e.data + same, shown);
    const size_t back = e.len < 24 ? e.len : 24;
    support::escape_into(tail, sizeof tail, e.data + e.len - back, back);
    line("@@ CUT READ torn %zu %08x status %d, stdout %zu bytes; text %d up to byte %zu, then "
         "\"%s\"; ends \"%s\"\n",
         e.len && e.data[e.len - 1] == '\n' ? e.len - 1 : e.len, h, c.status, c.out.len, like, same,
         from, tail);
    support::child_free(&c);
}

// One write: the tool must print its two lines and nothing else.
void write_one(int k, char *const *texts, const size_t *lens, long start) {
    line("@@ CUT WRITE %d\n", k);
    char *argv[] = {const_cast<char *>(tool), const_cast<char *>("-w"), texts[k], nullptr};
    support::Child c;
    if (!run_tool(argv, &c))
        fatal("can not run the tool");
    char field[32];
    snprintf(field, sizeof field, "\nbuf=%zx\n", lens[k] + 2);
    const size_t flen = strlen(field);
    const support::Bytes &e = c.err;
    const bool ok = c.status == 0 && c.out.len == 0 && e.len == 8 + lens[k] + flen &&
                    memcmp(e.data, "content=", 8) == 0 &&
                    memcmp(e.data + 8, texts[k], lens[k]) == 0 &&
                    memcmp(e.data + 8 + lens[k], field, flen) == 0;
    if (ok) {
        line("@@ CUT DONE %d %ld\n", k, now_ms() - start);
    } else {
        // The first line that is not the tool's own says what went wrong.
        const uint8_t *p = e.data;
        const uint8_t *end = e.data + e.len;
        while (p < end && (memcmp(p, "content=", 8) == 0 || memcmp(p, "buf=", 4) == 0)) {
            const void *nl = memchr(p, '\n', static_cast<size_t>(end - p));
            p = nl ? static_cast<const uint8_t *>(nl) + 1 : end;
        }
        char why[excerpt_size];
        support::escape_into(why, sizeof why, p, static_cast<size_t>(end - p));
        line("@@ CUT DONE %d %ld FAIL status %d signal %d, stdout %zu bytes, \"%s\"\n", k,
             now_ms() - start, c.status, c.signal, c.out.len, why);
    }
    support::child_free(&c);
}

int env_number(const char *name, int fallback) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

} // namespace

int main() {
    support::vm_init_mounts();

    const char *mode = getenv("POWERCUT");
    if (!mode || (strcmp(mode, "read") != 0 && strcmp(mode, "cycle") != 0))
        fatal("no POWERCUT=read or POWERCUT=cycle on the kernel command line");
    line("@@ CUT BOOT %s\n", mode);

    char *texts[ntexts];
    size_t lens[ntexts];
    for (int k = 0; k < ntexts; ++k) {
        lens[k] = text_lengths[k];
        texts[k] = static_cast<char *>(malloc(lens[k] + 1));
        if (!texts[k])
            fatal("no memory");
        text_fill(k, texts[k]);
        texts[k][lens[k]] = '\0';
    }

    read_check(texts, lens);
    if (strcmp(mode, "read") == 0) {
        line("@@ CUT END 0\n");
        support::vm_power_off();
    }

    const int first = (env_number("POWERCUT_FIRST", 0) % ntexts + ntexts) % ntexts;
    const int writes = env_number("POWERCUT_WRITES", 100);
    const long start = now_ms();
    line("@@ CUT START\n");
    for (int n = 0; n < writes; ++n)
        write_one((first + n) % ntexts, texts, lens, start);
    line("@@ CUT END %ld\n", now_ms() - start);
    support::vm_power_off();
}
