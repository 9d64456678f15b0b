/* The floor scripts/bench holds mtdtext -w against: the least a write can
 * do on NOR (bit-writeable, bytes programmed singly, 8-byte bus words) and
 * still never leave a torn record, paying what mtdtext -w must pay as
 * well: its command line through getopt "rw:" (glibc's walks the
 * environment) and its two lines on stderr, "content=TEXT" and "buf=" with
 * the record up to its first zero byte, each one write. It locks the
 * partition, compares the record's bytes, makes the record empty first
 * where it changes (an erase of a block whose field is not erased, or of
 * one whose new bytes set bits), programs with the record's first byte
 * left 0xff and that byte last, and reads back what it programmed. A
 * record within the first block, on NOR only: not a tool, just the bench's
 * yardstick.
 *
 *   floor -w TEXT    stores TEXT in the partition named dev_info */
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

enum { field = 8, word = 8 };

static int fail(const char *what) {
    write(2, what, strlen(what));
    return 1;
}

static int at(int fd, uint32_t offset) {
    return lseek(fd, offset, SEEK_SET) == (off_t)offset;
}

static int get(int fd, uint32_t offset, uint8_t *p, uint32_t n) {
    return at(fd, offset) && read(fd, p, n) == (ssize_t)n;
}

static int put(int fd, uint32_t offset, const uint8_t *p, uint32_t n) {
    return at(fd, offset) && write(fd, p, n) == (ssize_t)n;
}

/* Programs n bytes at offset and reads them back. */
static int program(int fd, uint32_t offset, const uint8_t *p, uint32_t n, uint8_t *room) {
    return put(fd, offset, p, n) && get(fd, offset, room, n) && !memcmp(room, p, n);
}

/* One past the last byte of p[0, n) that is not 0xff, four words at a time. */
static uint32_t used_end(const uint8_t *p, uint32_t n) {
    typedef uint64_t __attribute__((may_alias)) w64;
    while (n >= 4 * word && (*(const w64 *)(p + n - 8) & *(const w64 *)(p + n - 16) &
                             *(const w64 *)(p + n - 24) & *(const w64 *)(p + n - 32)) == ~0ull)
        n -= 4 * word;
    while (n > 0 && p[n - 1] == 0xff)
        --n;
    return n;
}

/* One line on stderr in one write: a, then n bytes of b, then a newline. */
static void line(const char *a, const char *b, size_t n) {
    char room[512];
    const size_t an = strlen(a);
    if (an + n + 1 > sizeof room)
        return;
    memcpy(room, a, an);
    memcpy(room + an, b, n);
    room[an + n] = '\n';
    write(2, room, an + n + 1);
}

int main(int argc, char **argv) {
    const char *text = 0;
    int opt;
    while ((opt = getopt(argc, argv, "rw:")) != -1)
        if (opt != 'w')
            return fail("usage: floor -w TEXT\n");
        else
            text = optarg;
    if (!text)
        return fail("usage: floor -w TEXT\n");
    const uint32_t len = (uint32_t)strlen(text), rec = field + len + 2;
    const uint32_t cmp = (rec + word - 1) & ~(uint32_t)(word - 1);
    uint8_t head[field] = {0}; /* the length in hex digits, zero bytes after them */
    char digits[field];
    int k = 0;
    for (uint32_t v = len + 2; v; v >>= 4)
        digits[k++] = "0123456789abcdef"[v & 15];
    for (int i = 0; i < k; ++i)
        head[i] = (uint8_t)digits[k - 1 - i];
    line("content=", text, len);
    line("buf=", (const char *)head, (size_t)k);

    /* The partition's number from /proc/mtd, in one read. */
    char table[4096];
    int fd = open("/proc/mtd", O_RDONLY);
    const ssize_t got = fd >= 0 ? read(fd, table, sizeof table - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (got <= 0)
        return fail("no /proc/mtd\n");
    table[got] = 0;
    char *line = strstr(table, "\"dev_info\"");
    while (line && line > table && line[-1] != '\n')
        --line;
    if (!line || strncmp(line, "mtd", 3))
        return fail("no dev_info\n");
    char dev[32] = "/dev/mtd", lock[48] = "/sys/class/mtd/mtd";
    size_t d = 8, l = 18;
    for (const char *p = line + 3; *p >= '0' && *p <= '9'; ++p)
        dev[d++] = lock[l++] = *p;
    memcpy(lock + l, "/dev", 5);

    fd = open(dev, O_RDWR | O_SYNC);
    const int lk = open(lock, O_RDONLY);
    struct mtd_info_user info;
    if (fd < 0 || lk < 0 || flock(lk, LOCK_EX) || ioctl(fd, MEMGETINFO, &info))
        return fail("no device\n");
    const uint32_t size = info.erasesize;

    /* The block as it must be, over its old bytes. */
    /* The record's bytes on the stack; the whole block only to erase it. */
    uint8_t near[2][512], old[field];
    uint8_t *want = near[0], *room = near[1];
    if (cmp > sizeof near[0] || cmp > size || !get(fd, 0, want, cmp))
        return fail("read failed\n");
    memcpy(old, want, field);
    int clears = 1, same = 1;
    for (uint32_t i = 0; i < rec; ++i) {
        const uint8_t b = i < field ? head[i] : i < field + len ? (uint8_t)text[i - field] : 0;
        clears &= (b & ~want[i]) == 0;
        same &= b == want[i];
        want[i] = b;
    }
    if (same)
        return 0;

    const uint64_t ones = ~0ull;
    uint32_t end = cmp;
    if (memcmp(old, &ones, field) != 0 || !clears) {
        /* Erased first: the rest of the block read for the merge. */
        struct erase_info_user e = {0, size};
        uint8_t *block = malloc(2 * (size_t)size);
        if (!block)
            return fail("no memory\n");
        memcpy(block, want, cmp);
        want = block;
        room = block + size;
        if (!get(fd, cmp, want + cmp, size - cmp) || ioctl(fd, MEMERASE, &e) < 0 ||
            !get(fd, 0, room, field) || memcmp(room, &ones, field))
            return fail("erase failed\n");
        end = (used_end(want, size) + word - 1) & ~(uint32_t)(word - 1);
    }
    want[0] = 0xff;
    if (!program(fd, 0, want, end, room))
        return fail("program failed\n");
    want[0] = head[0];
    if (!program(fd, 0, want, word, room))
        return fail("program failed\n");
    return 0;
}
