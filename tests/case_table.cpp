/*
 * Reads a text table of flash layouts and test cases into a Table, then works out from it what
 * each case starts with and expects. table_load goes line by line: outside a case it takes layouts
 * and case headers, inside one it hands the lines to case_line until "end", where checks that need
 * the whole case run. Cases refer to layouts and to earlier cases by array index, so what is
 * referred to must stand earlier in the file. A parser that fails returns false with its reason in
 * the caller's buffer. Afterwards case_image builds flash contents, log_pick selects log lines,
 * case_stderr and case_status choose per C library, and table_free releases what the table owns.
 */
#include "case_table.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "number.h"
#include "parts.h"

namespace cases {

namespace {

// Cuts the message to errlen and terminates it. It returns nothing, so callers follow it with
// their own return false.
void fail(char *err, size_t errlen, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

// The copy is the caller's to free, and null means out of memory. end must not lie before s, as
// the length is unsigned; callers passing skip_blanks(p) and the line's end meet this because
// skip_blanks stops at the terminator.
char *dup_range(const char *s, const char *end) {
    const size_t n = static_cast<size_t>(end - s);
    char *p = static_cast<char *>(malloc(n + 1));
    if (p) {
        memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

// Grows the array by one element per call and copies item member by member, so buffers that item
// points to belong to the array from then on. realloc may move the array, which makes older
// pointers into it invalid. On failure the array and count stay as they were.
template <typename T> bool push(T *&array, int &count, const T &item) {
    T *grown = static_cast<T *>(realloc(static_cast<void *>(array), sizeof(T) * (count + 1)));
    if (!grown)
        return false;
    array = grown;
    array[count++] = item;
    return true;
}

const char *skip_blanks(const char *p) {
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// Gives -1 for anything that is not a hex digit, the string terminator included, so a caller can
// tell where the digits stop.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Next blank-separated word of *p; advances *p.
bool word(const char **p, const char **start, const char **end) {
    const char *s = skip_blanks(*p);
    // At the end of the line *p and the outputs are left alone, so loops over word() simply stop
    // here.
    if (!*s)
        return false;
    // The word stays inside the line and has no terminator of its own, which is why users of the
    // range compare lengths as well as bytes.
    const char *e = s;
    while (*e && *e != ' ' && *e != '\t')
        ++e;
    *start = s;
    *end = e;
    *p = e;
    return true;
}

// The length is compared first, so a range holding "boot" does not match a partition called
// "bootenv". The result indexes both Layout::parts and Case::fill.
int part_find(const Layout &l, const char *s, const char *e) {
    for (int i = 0; i < l.nparts; ++i)
        if (strlen(l.parts[i].name) == static_cast<size_t>(e - s) &&
            memcmp(l.parts[i].name, s, static_cast<size_t>(e - s)) == 0)
            return i;
    return -1;
}

// Parses "PARTITION OFFSET BYTES" for both flash and expect lines. The offset counts from the
// start of the partition, not of the image; case_image adds the partition's own offset.
bool patch_parse(const Table &t, const Case &c, const char *p, Patch &patch, char *err,
                 size_t errlen) {
    // The partition name can only be looked up in a known layout, and a negative index must not
    // reach t.layouts.
    if (c.layout < 0) {
        fail(err, errlen, "'on LAYOUT' must come first");
        return false;
    }
    const Layout &l = t.layouts[c.layout];
    const char *s, *e;
    if (!word(&p, &s, &e) || (patch.part = part_find(l, s, e)) < 0) {
        fail(err, errlen, "unknown partition");
        return false;
    }
    if (!word(&p, &s, &e) || !size_parse(s, e, &patch.offset)) {
        fail(err, errlen, "bad offset");
        return false;
    }
    if (!bytes_parse(p, patch.bytes, err, errlen))
        return false;
    // Testing the offset first keeps size - offset from wrapping. With a size of 0x1000 and an
    // offset of 0xff0, 16 bytes fit and 17 are refused. case_image copies without further checks
    // and relies on this.
    if (patch.offset > l.parts[patch.part].size ||
        patch.bytes.len > l.parts[patch.part].size - patch.offset) {
        fail(err, errlen, "bytes run past the partition");
        return false;
    }
    return true;
}

char *line_read(FILE *f) {
    size_t cap = 256, len = 0;
    char *s = static_cast<char *>(malloc(cap));
    int ch;
    if (!s)
        return nullptr;
    while ((ch = getc(f)) != EOF && ch != '\n') {
        // Keeps one byte free for the terminator: with a capacity of 256 the buffer grows once len
        // reaches 255.
        if (len + 1 >= cap) {
            char *g = static_cast<char *>(realloc(s, cap *= 2));
            if (!g) {
                free(s);
                return nullptr;
            }
            s = g;
        }
        s[len++] = static_cast<char>(ch);
    }
    // A blank line ends with ch equal to '\n' and comes back as an empty string, so it does not
    // end the load. A last line without a newline is still returned, because len is not zero then.
    if (ch == EOF && len == 0) {
        free(s);
        return nullptr;
    }
    s[len] = '\0';
    return s;
}

// "@usage", "@invalid X" or "@needs-arg X": the usage text or one of
// getopt's diagnostics for argv[0] as the case gives it, in the words of
// glibc (into err), of uClibc (into err_tokens_uclibc) and of musl (into
// err_tokens_musl).
bool stderr_token(Case &c, const char *p, char *err, size_t errlen) {
    // The text is built from argv0 as it stands now, so an argv0 line has to come before the
    // tokens that should show it.
    const char *argv0 = reinterpret_cast<const char *>(c.argv0.data);
    char glibc[512], uclibc[512], musl[512];
    char letter;
    if (!strcmp(p, "@usage")) {
        snprintf(glibc, sizeof glibc,
                 "Usage: %s [options]\nOptions:\n"
                 " -r :\t\tread content from Config flash partition\n"
                 " -w content:\t\twrite content to Config flash partition\n\n",
                 argv0);
        // The usage text is the same for all three libraries; only the getopt diagnostics below
        // differ in wording.
        snprintf(uclibc, sizeof uclibc, "%s", glibc);
        snprintf(musl, sizeof musl, "%s", glibc);
    } else if (sscanf(p, "@invalid %c", &letter) == 1) {
        snprintf(glibc, sizeof glibc, "%s: invalid option -- '%c'\n", argv0, letter);
        snprintf(uclibc, sizeof uclibc, "%s: invalid option -- %c\n", argv0, letter);
        snprintf(musl, sizeof musl, "%s: unrecognized option: %c\n", argv0, letter);
    } else if (sscanf(p, "@needs-arg %c", &letter) == 1) {
        snprintf(glibc, sizeof glibc, "%s: option requires an argument -- '%c'\n", argv0, letter);
        snprintf(uclibc, sizeof uclibc, "%s: option requires an argument -- %c\n", argv0, letter);
        snprintf(musl, sizeof musl, "%s: option requires an argument: %c\n", argv0, letter);
    } else {
        fail(err, errlen, "unknown stderr token '%s'", p);
        return false;
    }
    // Tells the "end" handling in table_load to turn the two token buffers into the case's uClibc
    // and musl texts.
    c.has_err_tokens = true;
    // Appending, rather than replacing, lets tokens and plain stderr lines mix in the order the
    // case gives them.
    return bytes_append(c.err, reinterpret_cast<const uint8_t *>(glibc), strlen(glibc)) &&
           bytes_append(c.err_tokens_uclibc, reinterpret_cast<const uint8_t *>(uclibc),
                        strlen(uclibc)) &&
           bytes_append(c.err_tokens_musl, reinterpret_cast<const uint8_t *>(musl), strlen(musl));
}

// The op kinds of the stand-in's log, by the first word of a line.
const char *const op_kinds[] = {"proc",  "open",  "sysfs", "getinfo",  "erase",    "seek",  "read",
                                "write", "close", "flock", "eccstats", "badblock", "ioctl", "cut"};

bool op_kind_known(const char *s, const char *e) {
    for (const char *k : op_kinds)
        if (strlen(k) == static_cast<size_t>(e - s) && !memcmp(k, s, static_cast<size_t>(e - s)))
            return true;
    return false;
}

// "erase", "read#2" or "#7".
bool pick_parse(const char *s, const char *e, LogPick *pick, char *err, size_t errlen) {
    // Splits the word at '#': "read#2" gives kind "read" and nth 2, "#7" gives an empty kind and
    // nth 7, and "erase" has no number, which leaves nth at 0.
    const char *hash = s;
    while (hash < e && *hash != '#')
        ++hash;
    if (hash > s && !op_kind_known(s, hash)) {
        fail(err, errlen, "log-only: unknown op kind '%.*s'", static_cast<int>(hash - s), s);
        return false;
    }
    snprintf(pick->kind, sizeof pick->kind, "%.*s", static_cast<int>(hash - s), s);
    // An nth of 0 stands for every line of the kind, so a written count of 0 is refused rather
    // than taken as that.
    if (hash < e && (!size_parse(hash + 1, e, &pick->nth) || pick->nth == 0)) {
        fail(err, errlen, "log-only: bad count in '%.*s'", static_cast<int>(e - s), s);
        return false;
    }
    if (!pick->kind[0] && !pick->nth) {
        fail(err, errlen, "log-only: empty pick");
        return false;
    }
    return true;
}

// A log line's op kind: its first word, but "sysfs" for the open and the
// close of a partition's sysfs entry (/sys/class/mtd/mtdN/dev, sys-mtdN),
// as the stand-in counts its faults: open#N and close#N are device nodes.
bool kind_is(const char *line, const char *kind) {
    const bool sysfs = !strncmp(line, "open /sys/", 10) || !strncmp(line, "close sys-", 10);
    // Sysfs lines belong to "sysfs" alone. "open /sys/class/mtd/mtd0/dev" matches the kind "sysfs"
    // but not "open", so it does not shift the numbering of the device node opens.
    if (sysfs || !strcmp(kind, "sysfs"))
        return sysfs && !strcmp(kind, "sysfs");
    size_t n = 0;
    while (line[n] && line[n] != ' ')
        ++n;
    return n == strlen(kind) && !memcmp(line, kind, n);
}

// A case whose fault hits an operation by its number pins that operation's
// own line, so a change of order that moves the fault onto another step
// fails the case instead of testing something else. OP#N: the n-th line
// of kind OP; an empty kind: the n-th line of the log (a power cut). A
// whole log leaves its seek lines out, so it pins a cut by ending with it:
// every read, write and erase up to the cut is there.
bool fault_pinned(const Case &c, const char *kind, uint32_t nth, char *err, size_t errlen) {
    // Counts the expected lines the fault could fall on: those of the given kind, or all of them
    // when the kind is empty.
    uint32_t lines = 0;
    for (int i = 0; i < c.nlog; ++i)
        lines += !kind[0] || kind_is(c.log[i], kind);
    // Seek and lock lines are missing from a whole log, so its line count can fall short of the
    // cut's number. A final "cut" line is therefore taken as reaching it.
    if (!kind[0] && c.nlog && !strcmp(c.log[c.nlog - 1], "cut"))
        lines = nth;
    // whole means that every line of this kind is listed, either by a log without picks or by a
    // pick of the kind without a number. own means that exactly this line was picked.
    bool whole = c.has_log && !c.no_log && c.npicks == 0, own = false;
    for (int i = 0; i < c.npicks; ++i) {
        if (strcmp(c.picks[i].kind, kind) != 0)
            continue;
        whole |= c.picks[i].nth == 0;
        own |= c.picks[i].nth == nth;
    }
    // For a fault at read#3, 'log-only read' needs at least three read lines in the case, while
    // 'log-only read#3' needs just one, since that one is the third read.
    if ((whole && lines >= nth) || (own && lines >= 1))
        return true;
    fail(err, errlen,
         "the fault at %s#%u needs that op's own log line: 'log-only %s#%u' and the line, or "
         "every %s line",
         kind, nth, kind, nth, kind[0] ? kind : "log");
    return false;
}

// The op kinds a whole log leaves out: the file-position calls (each read
// and write line has its position) and the locks (the device node's flock
// and the sysfs entry opened, locked and closed for its own). A line of
// these kinds is expected only where the case picks its kind (or lines by
// number), so a change of seeks or of the locking with the same flash work
// breaks no case that is not about a seek or a lock.
const char *const left_out_kinds[] = {"seek", "flock", "sysfs"};

// The kind of left_out_kinds that line is, or null.
const char *left_out_kind(const char *line) {
    for (const char *kind : left_out_kinds)
        if (kind_is(line, kind))
            return kind;
    return nullptr;
}

// log_pick drops these kinds from a log without picks, so an expected line of such a kind would
// have no counterpart. Catching it at load time gives a message that names the missing pick.
bool left_out_picked(const Case &c, char *err, size_t errlen) {
    for (int i = 0; i < c.nlog; ++i) {
        const char *kind = left_out_kind(c.log[i]);
        // Lines of other kinds count as picked from the start, which skips the search below. A
        // pick by number alone accepts a line of any kind, since the n-th line of the log may well
        // be a seek.
        bool picked = !kind;
        for (int k = 0; k < c.npicks && !picked; ++k)
            picked = !c.picks[k].kind[0] || !strcmp(c.picks[k].kind, kind);
        if (!picked) {
            fail(err, errlen,
                 "a %s line needs 'log-only %s': a whole log leaves seeks and locks out", kind,
                 kind);
            return false;
        }
    }
    return true;
}

// Every fault of the case's "sim fault=" and "sim cut=" settings is pinned.
bool faults_pinned(const Case &c, char *err, size_t errlen) {
    // Settings other than cut= and fault= pass through unchecked.
    for (int i = 0; i < c.nsim; ++i) {
        const char *kv = c.sim[i];
        if (!strncmp(kv, "cut=", 4)) {
            uint32_t n;
            const char *colon = strchr(kv, ':');
            // The number is what stands between "cut=" and the first colon; a setting without a
            // colon is refused.
            if (!colon || !size_parse(kv + 4, colon, &n)) {
                fail(err, errlen, "cut=N:...");
                return false;
            }
            // The empty kind makes fault_pinned count lines of the whole log, since a cut is
            // numbered over all operations.
            if (!fault_pinned(c, "", n, err, errlen))
                return false;
            continue;
        }
        if (strncmp(kv, "fault=", 6) != 0)
            continue;
        // Walks a comma-separated list. In "read#2=X,erase#1=Y" the first pass finds the kind
        // "read" and the number 2, the second "erase" and 1. Without an '=' the number runs to the
        // end of the item.
        for (const char *f = kv + 6; *f;) {
            const char *end = strchr(f, ',');
            if (!end)
                end = f + strlen(f);
            const char *hash = f;
            while (hash < end && *hash != '#')
                ++hash;
            const char *eq = hash;
            while (eq < end && *eq != '=')
                ++eq;
            char kind[16];
            uint32_t n;
            // The kind must fit with its terminator, so at most 15 characters. A longer one would
            // be cut by the snprintf below and compared as a different word.
            if (hash == end || hash - f >= static_cast<long>(sizeof kind) ||
                !size_parse(hash + 1, eq, &n)) {
                fail(err, errlen, "fault OP#N=...");
                return false;
            }
            snprintf(kind, sizeof kind, "%.*s", static_cast<int>(hash - f), f);
            if (!fault_pinned(c, kind, n, err, errlen))
                return false;
            // Steps over a comma, but stays on the terminator so that the loop condition ends the
            // walk.
            f = *end ? end + 1 : end;
        }
    }
    return true;
}

// Handles one line inside a case; p points just behind the key. Several branches return false
// without writing err when an allocation fails: table_load clears the message before each line and
// reports an empty one as out of memory.
bool case_line(Table &t, Case &c, const char *key, const char *p, char *err, size_t errlen) {
    const char *s, *e;
    if (!strcmp(key, "on")) {
        if (!word(&p, &s, &e)) {
            fail(err, errlen, "missing layout");
            return false;
        }
        // Stores an index, not a pointer, because t.layouts can move when a later layout is added.
        // The loop runs to the end, so of two layouts with the same name the later one is taken.
        for (int i = 0; i < t.nlayouts; ++i)
            if (strlen(t.layouts[i].name) == static_cast<size_t>(e - s) &&
                !memcmp(t.layouts[i].name, s, static_cast<size_t>(e - s)))
                c.layout = i;
        if (c.layout < 0) {
            fail(err, errlen, "unknown layout");
            return false;
        }
        return true;
    }
    if (!strcmp(key, "fill")) {
        if (c.layout < 0) {
            fail(err, errlen, "'on LAYOUT' must come first");
            return false;
        }
        int part;
        uint32_t v;
        if (!word(&p, &s, &e) || (part = part_find(t.layouts[c.layout], s, e)) < 0) {
            fail(err, errlen, "unknown partition");
            return false;
        }
        if (!word(&p, &s, &e) || !size_parse(s, e, &v) || v > 0xff) {
            fail(err, errlen, "bad fill byte");
            return false;
        }
        // Replaces the 0xff that table_load presets for each partition; case_image spreads the
        // byte over the whole partition before applying patches.
        c.fill[part] = static_cast<uint8_t>(v);
        return true;
    }
    if (!strcmp(key, "flash") || !strcmp(key, "expect")) {
        Patch patch;
        if (!patch_parse(t, c, p, patch, err, errlen))
            return false;
        // Only "flash" and "expect" reach this line, so the first letter is enough to tell them
        // apart. The array takes over the patch's bytes.
        return key[0] == 'f' ? push(c.flash, c.nflash, patch) : push(c.expect, c.nexpect, patch);
    }
    if (!strcmp(key, "arg")) {
        Bytes b;
        return bytes_parse(p, b, err, errlen) && push(c.args, c.nargs, b);
    }
    if (!strcmp(key, "argv0")) {
        // bytes_parse appends to what is there, so the default name has to go first. Without this
        // the new name would be joined onto the old one.
        free(c.argv0.data);
        c.argv0 = Bytes();
        return bytes_parse(p, c.argv0, err, errlen);
    }
    // Has to come before the general stderr branch, where bytes_parse would refuse the '@' for not
    // being a quote. Only the plain "stderr" key takes tokens.
    if (!strcmp(key, "stderr") && *skip_blanks(p) == '@')
        return stderr_token(c, skip_blanks(p), err, errlen);
    if (!strcmp(key, "stderr") || !strcmp(key, "stderr.uclibc") || !strcmp(key, "stderr.musl")) {
        Bytes b;
        if (!bytes_parse(p, b, err, errlen))
            return false;
        const bool uc = !strcmp(key, "stderr.uclibc"), mu = !strcmp(key, "stderr.musl");
        bool ok;
        if (uc) {
            // Set even when the text is empty, so that a case can expect no output from uClibc;
            // case_stderr goes by the flag, not by the length.
            c.has_err_uclibc = true;
            ok = bytes_append(c.err_uclibc, b.data, b.len);
        } else if (mu) {
            c.has_err_musl = true;
            ok = bytes_append(c.err_musl, b.data, b.len);
        } else {
            // Plain lines are added to the token buffers even if no token has been seen yet,
            // because one may follow later in the case. If none does, the two extra copies go
            // unused until table_free.
            ok = bytes_append(c.err, b.data, b.len) &&
                 bytes_append(c.err_tokens_uclibc, b.data, b.len) &&
                 bytes_append(c.err_tokens_musl, b.data, b.len);
        }
        free(b.data);
        return ok;
    }
    if (!strcmp(key, "status.musl")) {
        uint32_t v;
        // An exit status seen by a parent process is 0 to 255, so a larger number could not be
        // matched.
        if (!word(&p, &s, &e) || !size_parse(s, e, &v) || v > 255) {
            fail(err, errlen, "bad status.musl");
            return false;
        }
        c.status_musl = static_cast<int>(v);
        return true;
    }
    if (!strcmp(key, "status")) {
        uint32_t v;
        if (!word(&p, &s, &e) || !size_parse(s, e, &v) || v > 255) {
            fail(err, errlen, "bad status");
            return false;
        }
        c.status = static_cast<int>(v);
        return true;
    }
    if (!strcmp(key, "log")) {
        c.has_log = true;
        // The rest of the line is kept as it is, trailing blanks included.
        char *text = dup_range(skip_blanks(p), p + strlen(p));
        return text && push(c.log, c.nlog, text);
    }
    // Marks the log as given but without lines. The "end" handling refuses log lines or picks
    // beside it.
    if (!strcmp(key, "nolog")) {
        c.has_log = true;
        c.no_log = true;
        return true;
    }
    if (!strcmp(key, "log-only")) {
        c.has_log = true;
        while (word(&p, &s, &e)) {
            LogPick pick;
            if (!pick_parse(s, e, &pick, err, errlen))
                return false;
            if (!push(c.picks, c.npicks, pick)) {
                fail(err, errlen, "out of memory");
                return false;
            }
        }
        if (!c.npicks) {
            fail(err, errlen, "log-only takes KIND, KIND#N or #N");
            return false;
        }
        return true;
    }
    if (!strcmp(key, "sim")) {
        // Any sim setting restricts the case to the host. The text is only stored here;
        // faults_pinned reads it at "end", because the log lines it must be checked against may
        // still follow.
        c.host_only = true;
        char *text = dup_range(skip_blanks(p), p + strlen(p));
        return text && push(c.sim, c.nsim, text);
    }
    if (!strcmp(key, "after")) {
        const char *name = skip_blanks(p);
        // The case being read is the last element, so it is left out. As after then points to a
        // lower index, chains of cases cannot form a loop and the recursion in case_image ends.
        for (int i = 0; i < t.ncases - 1; ++i)
            if (!strcmp(t.cases[i].name, name))
                c.after = i;
        if (c.after < 0) {
            fail(err, errlen, "'after' names no earlier case");
            return false;
        }
        // case_image takes the earlier case's image and applies this case's partition offsets to
        // it, so both must share one layout. This also makes 'on' come before 'after': an unset
        // layout differs from that of any finished case.
        if (c.nflash || t.cases[c.after].layout != c.layout) {
            fail(err, errlen, "'after' takes the earlier case's flash and layout as they are");
            return false;
        }
        return true;
    }
    if (!strcmp(key, "nodes")) {
        if (strcmp(skip_blanks(p), "sub") != 0) {
            fail(err, errlen, "nodes takes 'sub'");
            return false;
        }
        c.nodes_sub = true;
        return true;
    }
    if (!strcmp(key, "closed")) {
        c.host_only = true;
        while (word(&p, &s, &e)) {
            if (e - s != 1 || *s < '0' || *s > '2') {
                fail(err, errlen, "closed takes descriptors 0, 1 and 2");
                return false;
            }
            // One bit per descriptor: "0 2" gives 1 | 4 = 5, and naming a descriptor twice changes
            // nothing.
            c.closed |= 1u << (*s - '0');
        }
        if (!c.closed) {
            fail(err, errlen, "closed takes descriptors 0, 1 and 2");
            return false;
        }
        return true;
    }
    if (!strcmp(key, "noproc")) {
        c.no_proc = true;
        return true;
    }
    if (!strcmp(key, "host")) {
        c.host_only = true;
        return true;
    }
    fail(err, errlen, "unknown key '%s'", key);
    return false;
}

} // namespace

// Parses one or more quoted strings, each with an optional repeat count, and appends them to out
// without clearing it. The input "ab"*3 "\x00" adds ababab and a zero byte, seven bytes in all.
// Lengths are counted, so zero bytes are kept as data.
bool bytes_parse(const char *p, Bytes &out, char *err, size_t errlen) {
    p = skip_blanks(p);
    if (!*p) {
        fail(err, errlen, "missing bytes");
        return false;
    }
    while (*p) {
        if (*p != '"') {
            fail(err, errlen, "expected a quoted string at '%s'", p);
            return false;
        }
        ++p;
        Bytes piece;
        while (*p && *p != '"') {
            uint8_t c = static_cast<uint8_t>(*p++);
            if (c == '\\') {
                // A backslash at the very end of the line makes e the terminator. That falls to
                // the default case, which returns before p, now one past the terminator, is read
                // again.
                const char e = *p++;
                switch (e) {
                case 'n':
                    c = '\n';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'r':
                    c = '\r';
                    break;
                // Takes a single digit, not an octal number: "\012" is a zero byte followed by the
                // characters 1 and 2.
                case '0':
                    c = 0;
                    break;
                case '\\':
                    c = '\\';
                    break;
                case '"':
                    c = '"';
                    break;
                case 'x': {
                    const int hi = hex_digit(p[0]);
                    // The second digit is read only if the first is valid, so a line ending right
                    // after "\x" is not read past its terminator. "\x4A" gives 4 * 16 + 10 = 74.
                    const int lo = hi < 0 ? -1 : hex_digit(p[1]);
                    if (lo < 0) {
                        fail(err, errlen, "bad \\x escape");
                        free(piece.data);
                        return false;
                    }
                    c = static_cast<uint8_t>(hi * 16 + lo);
                    p += 2;
                    break;
                }
                default:
                    fail(err, errlen, "bad escape \\%c", e);
                    free(piece.data);
                    return false;
                }
            }
            if (!bytes_append(piece, &c, 1)) {
                fail(err, errlen, "out of memory");
                free(piece.data);
                return false;
            }
        }
        if (*p != '"') {
            fail(err, errlen, "unterminated string");
            free(piece.data);
            return false;
        }
        ++p;
        uint32_t times = 1;
        if (*p == '*') {
            // The count is everything up to the next blank, so the next quoted string has to be
            // set apart by one.
            const char *num = ++p;
            while (*p && *p != ' ' && *p != '\t')
                ++p;
            if (!size_parse(num, p, &times)) {
                fail(err, errlen, "bad repeat count");
                free(piece.data);
                return false;
            }
        }
        bool ok = true;
        // piece.data is still null after an empty string, hence the pointer to "" with a length of
        // 0. The loop stops at the first failed append.
        for (uint32_t i = 0; i < times && ok; ++i)
            ok = bytes_append(out, piece.data ? piece.data : reinterpret_cast<const uint8_t *>(""),
                              piece.len);
        // An empty string still yields a valid (empty) buffer.
        if (ok && !out.data)
            ok = bytes_append(out, reinterpret_cast<const uint8_t *>(""), 0);
        free(piece.data);
        if (!ok) {
            fail(err, errlen, "out of memory");
            return false;
        }
        p = skip_blanks(p);
    }
    return true;
}

bool size_parse(const char *s, const char *end, uint32_t *v) {
    // Parsed into 64 bits first, so that 0x100000000 is refused instead of wrapping to 0. On
    // failure *v is left untouched.
    uint64_t n;
    if (!mtdtext::parse_number(s, end, &n) || n > 0xffffffffu)
        return false;
    *v = static_cast<uint32_t>(n);
    return true;
}

namespace {

// Callback that support::parse_parts runs for a partition entry, with the Layout as ctx. It adds
// to the layout's existing parts, so layout_parse needs a Layout that starts empty.
bool part_add(void *ctx, const support::PartEntry &e, char *err, size_t errlen) {
    Layout *l = static_cast<Layout *>(ctx);
    if (l->nparts == max_parts) {
        fail(err, errlen, "too many partitions");
        return false;
    }
    // The image holds every partition: its size must fit 32 bits too.
    if (e.size > 0xffffffffu - l->total) {
        fail(err, errlen, "the partitions add up to more than 32 bits");
        return false;
    }
    Part &part = l->parts[l->nparts];
    // The entry's name is a pointer and a length, so it gets its own terminated copy, which
    // table_free releases.
    part.name = dup_range(e.name, e.name + e.name_len);
    if (!part.name) {
        fail(err, errlen, "out of memory");
        return false;
    }
    part.size = e.size;
    part.ro = e.ro;
    // The check above keeps this sum within 32 bits, so the partial sums in part_offset cannot
    // wrap either.
    l->total += part.size;
    // Counted last, so that a part is only included once its name and size are set.
    ++l->nparts;
    return true;
}

} // namespace

bool layout_parse(const char *text, Layout *l, char *err, size_t errlen) {
    if (!support::parse_parts(text, 0, part_add, l, err, errlen))
        return false;
    // Parsing can succeed without having added a partition, and a case would then have nothing to
    // fill or patch.
    if (l->nparts == 0) {
        fail(err, errlen, "empty layout");
        return false;
    }
    return true;
}

// These strings are also the spellings accepted after "chip=", as layout_keys compares its input
// with them. A new chip needs an entry here, in that function's list and in its message.
const char *chip_name(Chip chip) {
    switch (chip) {
    case Chip::nor:
        return "nor";
    case Chip::nor_ecc:
        return "nor-ecc";
    case Chip::fram:
        return "fram";
    case Chip::ram:
        return "ram";
    case Chip::nand:
        return "nand";
    case Chip::nand_mlc:
        return "nand-mlc";
    }
    return "?";
}

bool Marks::has(uint32_t v) const {
    for (int i = 0; i < n; ++i)
        if (at[i] == v)
            return true;
    return false;
}

namespace {

// "3,7,12": numbers below limit, each at most once.
bool marks_parse(const char *s, const char *end, uint32_t limit, Marks *m) {
    while (s < end) {
        const char *comma = s;
        while (comma < end && *comma != ',')
            ++comma;
        uint32_t v;
        // Refuses a list that is too long, a malformed number, one at or above limit, and a
        // repeat: "3,7,3" fails at the second 3.
        if (m->n == Marks::max || !size_parse(s, comma, &v) || v >= limit || m->has(v))
            return false;
        m->at[m->n++] = v;
        // For "3,7" s moves to the 7 and then to end. For "3," it lands on end right after a
        // comma, which the next test refuses.
        s = comma < end ? comma + 1 : comma;
        if (s == end && comma < end)
            return false; // a trailing comma
    }
    return m->n > 0;
}

} // namespace

// Runs in two stages: the first pass splits KEY=VALUE words and sets the chip, the second parses
// the bad block and ECC page lists. It must follow layout_parse, because the limits come from the
// layout's total size.
bool layout_keys(const char *p, Layout *l, char *err, size_t errlen) {
    const char *s, *e;
    // A list put aside until the chip is known. s and e point into the line being parsed, so they
    // are valid only during this call.
    struct Pending {
        const char *s, *e;
        Marks *into;
        bool pages;
    } marks[8];
    int nmarks = 0;
    while (word(&p, &s, &e)) {
        const char *eq = s;
        while (eq < e && *eq != '=')
            ++eq;
        const size_t klen = static_cast<size_t>(eq - s);
        const char *v = eq < e ? eq + 1 : e;
        auto key_is = [&](const char *k) { return strlen(k) == klen && !memcmp(s, k, klen); };
        Marks *into = key_is("bad")             ? &l->bad
                      : key_is("ecc-failed")    ? &l->ecc_failed
                      : key_is("ecc-corrected") ? &l->ecc_corrected
                                                : nullptr;
        if (eq == e) {
            fail(err, errlen, "layout key '%.*s' has no value", static_cast<int>(e - s), s);
            return false;
        }
        if (key_is("chip")) {
            const Chip chips[] = {Chip::nor, Chip::nor_ecc, Chip::fram,
                                  Chip::ram, Chip::nand,    Chip::nand_mlc};
            bool known = false;
            for (Chip chip : chips)
                if (strlen(chip_name(chip)) == static_cast<size_t>(e - v) &&
                    !memcmp(v, chip_name(chip), static_cast<size_t>(e - v))) {
                    l->chip = chip;
                    known = true;
                }
            if (!known) {
                fail(err, errlen, "chip is nor, nor-ecc, fram, ram, nand or nand-mlc");
                return false;
            }
        } else if (into && nmarks < 8) {
            // Bad blocks are numbered in erase blocks and both ECC lists in pages; the last member
            // records which unit applies.
            marks[nmarks++] = {v, e, into, into != &l->bad};
        } else {
            fail(err, errlen, "unknown layout key '%.*s'", static_cast<int>(klen), s);
            return false;
        }
    }
    // Checked once the chip is known, whatever the order of the keys.
    if (nmarks && !l->nand()) {
        fail(err, errlen, "bad blocks and ECC pages need chip=nand or nand-mlc");
        return false;
    }
    for (int i = 0; i < nmarks; ++i) {
        const Pending &m = marks[i];
        // The numbers count from the start of the whole image, not of a partition, so the limit is
        // how many whole pages or blocks fit into the total.
        const uint32_t limit = l->total / (m.pages ? nand_page_size : nand_block_size);
        // A list that already has entries means the key was given twice, which is refused.
        if (m.into->n || !marks_parse(m.s, m.e, limit, m.into)) {
            fail(err, errlen, "bad %s list '%.*s' (numbers below %u, each once)",
                 m.pages ? "page" : "block", static_cast<int>(m.e - m.s), m.s, limit);
            return false;
        }
    }
    // The partitions lie back to back, so with every size a multiple of the erase block each
    // partition also starts on a block boundary.
    if (l->nand())
        for (int i = 0; i < l->nparts; ++i)
            if (l->parts[i].size % nand_block_size) {
                fail(err, errlen, "NAND partition %s is not a multiple of the erase block",
                     l->parts[i].name);
                return false;
            }
    // A page either fails to read or is corrected, so the two lists may not share a number.
    for (int i = 0; i < l->ecc_failed.n; ++i)
        if (l->ecc_corrected.has(l->ecc_failed.at[i])) {
            fail(err, errlen, "page %u is both failed and corrected", l->ecc_failed.at[i]);
            return false;
        }
    return true;
}

// Tells whether n bytes at offset from in partition p touch a page listed in ecc_failed. Those
// pages are numbered over the whole image, so the range is first moved by the partition's offset.
bool unreadable(const Layout *l, int p, uint32_t from, uint32_t n) {
    const uint32_t start = part_offset(l, p) + from;
    for (int i = 0; i < l->ecc_failed.n; ++i) {
        // marks_parse kept the page number below total / nand_page_size, so at + nand_page_size
        // stays within the total and does not wrap.
        const uint32_t at = l->ecc_failed.at[i] * nand_page_size;
        // Two half-open ranges overlap when each starts before the other ends. A page that ends
        // exactly at start, or begins exactly at start + n, does not count.
        if (at < start + n && at + nand_page_size > start)
            return true;
    }
    return false;
}

void mask_unreadable(const Layout *l, int p, uint8_t *part_bytes) {
    // part_bytes must hold the whole partition. Filling full pages stays inside it on NAND,
    // because layout_keys accepts only sizes that are a multiple of the erase block, which is made
    // up of whole pages.
    for (uint32_t at = 0; at < l->parts[p].size; at += nand_page_size)
        if (l->nand() && unreadable(l, p, at, nand_page_size))
            memset(part_bytes + at, 0xff, nand_page_size);
}

// Sets keep[i] for each of the n lines, so keep needs room for n entries. Without picks every line
// stays except the kinds in left_out_kinds; with picks a line stays if at least one of them
// matches.
void log_pick(const Case *c, const char *const *lines, int n, bool *keep) {
    for (int i = 0; i < n; ++i) {
        keep[i] = c->npicks == 0 && !left_out_kind(lines[i]);
        for (int k = 0; k < c->npicks && !keep[i]; ++k) {
            const LogPick &p = c->picks[k];
            if (!p.kind[0]) {
                // Picks count from 1 and over the unfiltered log, so "#4" is the fourth line even
                // if seeks stand before it.
                keep[i] = p.nth == static_cast<uint32_t>(i + 1);
                continue;
            }
            if (!kind_is(lines[i], p.kind))
                continue;
            uint32_t nth = 0; // which line of its kind this one is
            // With the lines open, read, seek, read, the last one has nth 2 and is kept by
            // "read#2", while the second line has nth 1 and is not.
            for (int j = 0; j <= i; ++j)
                nth += kind_is(lines[j], p.kind);
            keep[i] = p.nth == 0 || p.nth == nth;
        }
    }
}

// Partitions are laid out without gaps in layout order, so the offset is the sum of the sizes
// before p.
uint32_t part_offset(const Layout *l, int p) {
    uint32_t at = 0;
    for (int i = 0; i < p; ++i)
        at += l->parts[i].size;
    return at;
}

// Returns the image before the case runs or, with after set, the one expected once it has run. The
// caller frees it; null means out of memory. The case must have a valid layout index, which "end"
// checks.
uint8_t *case_image(const Table *t, const Case *c, bool after) {
    const Layout *l = &t->layouts[c->layout];
    uint8_t *img;
    if (c->after >= 0) {
        // Starts from what the earlier case is expected to leave behind. That buffer is freshly
        // allocated, so patching it below disturbs nothing else.
        img = case_image(t, &t->cases[c->after], true);
    } else {
        // malloc(0) may return null, which would look like a failure, so at least one byte is
        // requested.
        img = static_cast<uint8_t *>(malloc(l->total ? l->total : 1));
        if (img)
            for (int i = 0; i < l->nparts; ++i)
                memset(img + part_offset(l, i), c->fill[i], l->parts[i].size);
    }
    if (!img)
        return nullptr;
    // Pass 0 applies the flash patches, pass 1 the expect patches on top, so expect lines only
    // need to name what changes. A case with an earlier one starts at pass 1: with after false the
    // loop does not run and the earlier result is returned as it is.
    for (int pass = c->after >= 0 ? 1 : 0; pass < (after ? 2 : 1); ++pass) {
        const Patch *patches = pass ? c->expect : c->flash;
        const int n = pass ? c->nexpect : c->nflash;
        // Patches go in file order, so where two overlap the later one wins.
        for (int i = 0; i < n; ++i)
            memcpy(img + part_offset(l, patches[i].part) + patches[i].offset, patches[i].bytes.data,
                   patches[i].bytes.len);
    }
    return img;
}

bool table_load(const char *path, Table *t, char *err, size_t errlen) {
    FILE *f = fopen(path, "r");
    if (!f) {
        fail(err, errlen, "%s: can not open", path);
        return false;
    }
    int lineno = 0;
    // Points into t->cases while a case is open and is null between cases. This holds because no
    // case is pushed while cur is set, so the array cannot move under it.
    Case *cur = nullptr;
    char why[256];
    bool ok = true;
    char *line;
    while (ok && (line = line_read(f)) != nullptr) {
        ++lineno;
        const char *p = line, *s, *e;
        // Cleared for each line, so that a failure which leaves it empty can be reported as out of
        // memory.
        why[0] = '\0';
        // Blank lines and lines whose first word starts with '#' are skipped, inside a case as
        // well as outside.
        if (!word(&p, &s, &e) || *s == '#') {
            free(line);
            continue;
        }
        char key[32];
        // A word of more than 31 characters is cut, but the known keys are all far shorter, so a
        // cut word cannot pass for one.
        snprintf(key, sizeof key, "%.*s", static_cast<int>(e - s), s);
        if (!cur) {
            if (!strcmp(key, "layout")) {
                Layout l;
                const char *ns, *ne, *ts, *te;
                ok = word(&p, &ns, &ne) && word(&p, &ts, &te);
                if (!ok)
                    snprintf(why, sizeof why, "layout NAME PARTS [KEY=VALUE ...]");
                if (ok) {
                    l.name = dup_range(ns, ne);
                    l.text = dup_range(ts, te);
                    // The order matters: layout_keys needs the sizes that layout_parse fills in,
                    // and the layout joins the table only when both accept it.
                    ok = layout_parse(l.text, &l, why, sizeof why) &&
                         layout_keys(p, &l, why, sizeof why) && push(t->layouts, t->nlayouts, l);
                }
            } else if (!strcmp(key, "case")) {
                Case c;
                // Erased flash reads as 0xff, so partitions without a fill line start out erased.
                memset(c.fill, 0xff, sizeof c.fill);
                c.name = dup_range(skip_blanks(p), p + strlen(p));
                c.line = lineno;
                const uint8_t dflt[] = "mtdtext";
                // sizeof counts the terminator, so one is subtracted and the default name is 7
                // bytes long.
                ok = bytes_append(c.argv0, dflt, sizeof dflt - 1) && push(t->cases, t->ncases, c);
                // The pointer is taken after the push, because the array may have moved and the
                // table holds a copy of c.
                cur = ok ? &t->cases[t->ncases - 1] : nullptr;
            } else {
                snprintf(why, sizeof why, "'%s' outside a case", key);
                ok = false;
            }
        } else if (!strcmp(key, "end")) {
            if (cur->layout < 0) {
                snprintf(why, sizeof why, "case without 'on LAYOUT'");
                ok = false;
            }
            // Both would supply the uClibc text, and the move below would discard the lines the
            // case wrote itself.
            if (cur->has_err_tokens && cur->has_err_uclibc) {
                snprintf(why, sizeof why, "stderr tokens and stderr.uclibc in one case");
                ok = false;
            }
            if (ok && cur->no_log && (cur->nlog || cur->npicks)) {
                snprintf(why, sizeof why, "nolog with log lines or log-only");
                ok = false;
            }
            // Each further check runs only while ok holds, so the layout index is known to be
            // valid before it is used below.
            if (ok)
                ok = left_out_picked(*cur, why, sizeof why);
            if (ok)
                ok = faults_pinned(*cur, why, sizeof why);
            if (ok && !t->layouts[cur->layout].on_target())
                cur->host_only = true;
            // With tokens, the uClibc and musl texts are the plain lines
            // and the tokens' words of each; stderr.musl lines stand for
            // musl's where it stops before the option the tokens are about.
            if (cur->has_err_tokens) {
                free(cur->err_uclibc.data);
                // Hands the buffer over and then clears the source, so that table_free does not
                // free the same memory twice.
                cur->err_uclibc = cur->err_tokens_uclibc;
                cur->err_tokens_uclibc = Bytes();
                cur->has_err_uclibc = true;
                // The case's own stderr.musl lines take precedence; the token text then stays
                // where it is and table_free releases it.
                if (!cur->has_err_musl) {
                    cur->err_musl = cur->err_tokens_musl;
                    cur->err_tokens_musl = Bytes();
                    cur->has_err_musl = true;
                }
            }
            cur = nullptr;
        } else {
            ok = case_line(*t, *cur, key, p, why, sizeof why);
        }
        if (!ok)
            fail(err, errlen, "%s:%d: %s", path, lineno, why[0] ? why : "out of memory");
        // Names, texts and bytes kept in the table are copies, so nothing there points into the
        // line.
        free(line);
    }
    fclose(f);
    // The file ran out while a case was still open. After an earlier error ok is already false and
    // that message is kept.
    if (ok && cur) {
        fail(err, errlen, "%s: case '%s' has no 'end'", path, cur->name);
        ok = false;
    }
    return ok;
}

bool libc_parse(const char *name, Libc *libc) {
    const struct {
        const char *name;
        Libc libc;
    } known[] = {{"glibc", Libc::glibc}, {"uclibc", Libc::uclibc}, {"musl", Libc::musl}};
    for (const auto &k : known)
        if (!strcmp(name, k.name)) {
            *libc = k.libc;
            return true;
        }
    return false;
}

// A case without its own text for uClibc or musl expects glibc's.
const Bytes &case_stderr(const Case &c, Libc libc) {
    // The result refers into the case, so it is valid only as long as the table is.
    if (libc == Libc::uclibc && c.has_err_uclibc)
        return c.err_uclibc;
    if (libc == Libc::musl && c.has_err_musl)
        return c.err_musl;
    return c.err;
}

int case_status(const Case &c, Libc libc) {
    // A negative status_musl means the case gave none, which leaves 0 usable as an explicit status
    // for musl.
    return libc == Libc::musl && c.status_musl >= 0 ? c.status_musl : c.status;
}

void table_free(Table *t) {
    // Also works for a table whose loading stopped halfway, since free accepts null and the counts
    // cover only stored elements. The contents go before the arrays that hold them.
    for (int i = 0; i < t->ncases; ++i) {
        Case &c = t->cases[i];
        free(c.name);
        for (int k = 0; k < c.nflash; ++k)
            free(c.flash[k].bytes.data);
        for (int k = 0; k < c.nexpect; ++k)
            free(c.expect[k].bytes.data);
        for (int k = 0; k < c.nargs; ++k)
            free(c.args[k].data);
        for (int k = 0; k < c.nlog; ++k)
            free(c.log[k]);
        for (int k = 0; k < c.nsim; ++k)
            free(c.sim[k]);
        free(c.flash);
        free(c.expect);
        free(c.args);
        free(c.log);
        free(c.picks);
        free(c.sim);
        free(c.argv0.data);
        free(c.err.data);
        free(c.err_uclibc.data);
        free(c.err_tokens_uclibc.data);
        free(c.err_musl.data);
        free(c.err_tokens_musl.data);
    }
    for (int i = 0; i < t->nlayouts; ++i) {
        free(t->layouts[i].name);
        free(t->layouts[i].text);
        for (int k = 0; k < t->layouts[i].nparts; ++k)
            free(t->layouts[i].parts[k].name);
    }
    free(t->cases);
    free(t->layouts);
    *t = Table();
}

} // namespace cases
