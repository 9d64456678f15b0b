// Parsing of the stand-in settings, shared by the preload library and the
// launcher.
#include "config.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "parts.h"

namespace mtdsim {

namespace {

// One row of the errno table, searched from both ends: errno_text goes from value to name,
// errno_from_text from name to value. Both scan in table order, so several names may share one
// value.
struct ErrnoName {
    int value;
    const char *name;
};

// Canonical names first: the first match names a value in the log.
// clang-format off
const ErrnoName kErrnos[] = {
#define E(x) {x, #x},
    E(EPERM) E(ENOENT) E(ESRCH) E(EINTR) E(EIO) E(ENXIO) E(E2BIG) E(ENOEXEC)
    E(EBADF) E(ECHILD) E(EAGAIN) E(ENOMEM) E(EACCES) E(EFAULT) E(ENOTBLK)
    E(EBUSY) E(EEXIST) E(EXDEV) E(ENODEV) E(ENOTDIR) E(EISDIR) E(EINVAL)
    E(ENFILE) E(EMFILE) E(ENOTTY) E(ETXTBSY) E(EFBIG) E(ENOSPC) E(ESPIPE)
    E(EROFS) E(EMLINK) E(EPIPE) E(EDOM) E(ERANGE) E(EDEADLK) E(ENAMETOOLONG)
    E(ENOLCK) E(ENOSYS) E(ENOTEMPTY) E(ELOOP) E(ENOMSG) E(EIDRM) E(ENOSTR)
    E(ENODATA) E(ETIME) E(ENOSR) E(ENOLINK) E(EPROTO) E(EBADMSG) E(EOVERFLOW)
    E(EILSEQ) E(EUSERS) E(ENOTSOCK) E(EDESTADDRREQ) E(EMSGSIZE) E(EPROTOTYPE)
    E(ENOPROTOOPT) E(EPROTONOSUPPORT) E(EOPNOTSUPP) E(EAFNOSUPPORT)
    E(EADDRINUSE) E(EADDRNOTAVAIL) E(ENETDOWN) E(ENETUNREACH) E(ECONNABORTED)
    E(ECONNRESET) E(ENOBUFS) E(EISCONN) E(ENOTCONN) E(ETIMEDOUT)
    E(ECONNREFUSED) E(EHOSTUNREACH) E(EALREADY) E(EINPROGRESS) E(ESTALE)
    E(EDQUOT) E(ECANCELED) E(EOWNERDEAD) E(ENOTRECOVERABLE) E(EUCLEAN)
    E(ENOMEDIUM) E(EMEDIUMTYPE) E(EREMOTEIO) E(ENOKEY) E(EKEYEXPIRED)
    E(EKEYREVOKED) E(EKEYREJECTED) E(ERFKILL) E(EHWPOISON)
    // Aliases, accepted as input only.
    E(EWOULDBLOCK) E(EDEADLOCK) E(ENOTSUP)
#undef E
};
// clang-format on

const char *const kOpNames[OpKinds] = {"proc",  "open",     "getinfo",  "erase",
                                       "seek",  "read",     "write",    "close",
                                       "flock", "eccstats", "badblock", "sysfs"};

std::string quoted(const char *s) {
    return std::string("'") + s + "'";
}

// Sixteen digits, the prefix and the terminating zero take 19 bytes at most, so the buffer can't
// cut a 64-bit value short.
std::string hex(uint64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

// Splits on `sep`, keeping empty fields.
std::vector<std::string> split(const std::string &s, char sep) {
    // N separators give N+1 fields, and an empty text gives one empty field. So the fault list
    // "read#1=EIO," has an empty second item, which parse_faults refuses because it has no '#'.
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

// Takes digits only: no sign, blank or base prefix, and "010" is ten. An empty text fails. The
// result is stored only on success, so a caller's value survives a failure.
bool parse_decimal(const char *s, uint64_t *out) {
    if (*s == '\0')
        return false;
    uint64_t v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        unsigned d = static_cast<unsigned>(*s - '0');
        // Tests before multiplying, since v * 10 + d would wrap silently. With v =
        // 1844674407370955161, the digit 5 still passes and gives UINT64_MAX; for the digit 6 the
        // bound drops to 1844674407370955160 and the number is refused.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Callback for the shared table parser, with the partition vector as its context. Each partition
// starts where the previous one ends: sizes 0x1000, 0x2000 and 0x1000 get the offsets 0, 0x1000
// and 0x3000. Config::image_size relies on this layout.
bool part_add(void *ctx, const support::PartEntry &e, char *, size_t) {
    auto *parts = static_cast<std::vector<Partition> *>(ctx);
    Partition p;
    // The length is passed explicitly, so the name need not end in a zero byte at that point.
    p.name.assign(e.name, e.name_len);
    p.size = e.size;
    p.ro = e.ro;
    p.offset = parts->empty() ? 0 : parts->back().offset + parts->back().size;
    parts->push_back(p);
    return true;
}

// Wraps the shared parser: part_add collects the entries, and the parser's reason is put behind
// the quoted table text. The reason buffer is read only after a failure.
bool parse_parts(const char *text, uint32_t erasesize, std::vector<Partition> *parts,
                 std::string *err) {
    parts->clear();
    // An empty table is a device without partitions: /proc/mtd has only its
    // header line.
    char why[512];
    if (support::parse_parts(text, erasesize, part_add, parts, why, sizeof why))
        return true;
    *err = "bad partition table " + quoted(text) + ": " + why;
    return false;
}

// The fault kinds other than a plain errno: the text after '=', the
// operations they fit, and whether a number follows.
struct KindSyntax {
    const char *word;
    FaultKind kind;
    unsigned ops; // bit per Op
    // True wants "word:K", false wants the word alone with nothing behind it.
    bool number;
    const char *fits; // for the message when the operation does not fit
};

// Turns an operation into its mask bit, so one row of kKinds can name several operations and
// parse_faults can test them with a single AND.
constexpr unsigned bit(Op op) {
    return 1u << op;
}

const KindSyntax kKinds[] = {
    {"short", FaultKind::short_count, bit(OpRead) | bit(OpWrite), true, "read and write"},
    // A driver that reports an erase size the partition can't have.
    {"erasesize", FaultKind::erasesize, bit(OpGetinfo), true, "getinfo"},
    // A chip that takes the command and does nothing.
    {"ignore", FaultKind::ignore, bit(OpErase) | bit(OpWrite) | bit(OpFlock), false,
     "erase, write and flock"},
};

// Built from kOpNames, so the message for an unknown operation follows the table by itself.
std::string op_list() {
    std::string out;
    for (const char *name : kOpNames)
        out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

// Reads a comma-separated list of OP#N=WHAT. For "write#2=short:4" the '#' is at 5 and the '=' at
// 7, which gives the operation "write", N = 2 and the text "short:4"; the kind is then short_count
// with the value 4. An unset or empty text means no faults. After a failure the list may still
// hold the items before the bad one.
bool parse_faults(const char *text, std::vector<Fault> *faults, std::string *err) {
    faults->clear();
    if (!text || !*text)
        return true;
    for (const std::string &item : split(text, ',')) {
        auto fail = [&](const std::string &why) {
            *err = "bad fault " + quoted(item.c_str()) + ": " + why;
            return false;
        };
        size_t hash = item.find('#');
        size_t eq = item.find('=');
        // The order test also protects the substr below: with '=' before '#', the length eq - hash
        // - 1 would wrap around.
        if (hash == std::string::npos || eq == std::string::npos || eq < hash)
            return fail("expected OP#N=ERR, OP#N=short:K, getinfo#N=erasesize:K or OP#N=ignore");
        std::string op = item.substr(0, hash);
        std::string nth = item.substr(hash + 1, eq - hash - 1);
        std::string what = item.substr(eq + 1);
        Fault fault;
        int kind = 0;
        // The index found here is cast to Op, so kOpNames must stay in the order of the enum.
        while (kind < OpKinds && op != kOpNames[kind])
            ++kind;
        if (kind == OpKinds)
            return fail("unknown operation " + quoted(op.c_str()) + " (" + op_list() + ")");
        fault.op = static_cast<Op>(kind);
        if (!parse_decimal(nth.c_str(), &fault.nth) || fault.nth == 0)
            return fail("N must be a decimal number from 1");
        const KindSyntax *syntax = nullptr;
        for (const KindSyntax &k : kKinds) {
            size_t len = strlen(k.word);
            // The word must be followed by ':' if it takes a number and by the end of the text if
            // not. A bare "short" or an "ignore:1" therefore matches no row and is reported as an
            // unknown errno.
            if (what.compare(0, len, k.word) == 0 &&
                (k.number ? what.size() > len && what[len] == ':' : what.size() == len))
                syntax = &k;
        }
        if (syntax) {
            if (!(syntax->ops & bit(fault.op)))
                return fail(std::string(syntax->word) + " applies to " + syntax->fits + " only");
            fault.kind = syntax->kind;
            // For a word without a number this points just past the terminating zero. It must not
            // be read then, which is why the next condition tests syntax->number first.
            const char *num = what.c_str() + strlen(syntax->word) + 1;
            if (syntax->number && (!parse_number(num, &fault.value) || fault.value > 0xffffffffu))
                return fail("bad number " + quoted(num));
        } else {
            int e = 0;
            if (!errno_from_text(what.c_str(), &e))
                return fail("unknown errno " + quoted(what.c_str()));
            fault.kind = FaultKind::error;
            fault.value = static_cast<uint64_t>(e);
        }
        // An operation and its count identify one call, so a second fault for the same call is
        // refused even if its kind differs.
        for (const Fault &other : *faults)
            if (other.op == fault.op && other.nth == fault.nth)
                return fail("operation given twice");
        faults->push_back(fault);
    }
    return true;
}

// "3,1,7": indices, sorted and without repeats, each below `limit`.
bool parse_indices(const char *what, const char *text, uint64_t limit, const char *unit,
                   std::vector<uint64_t> *out, std::string *err) {
    // The result is strictly ascending: "7,3,7" with a limit of 8 gives 3 and 7. With a limit of
    // 0, as for a device without partitions, any index is refused.
    out->clear();
    if (!text || !*text)
        return true;
    for (const std::string &item : split(text, ',')) {
        uint64_t v;
        if (!parse_number(item.c_str(), &v)) {
            *err = std::string("bad ") + what + " " + quoted(text) + ": " + quoted(item.c_str()) +
                   " is not a number";
            return false;
        }
        if (v >= limit) {
            *err = std::string("bad ") + what + " " + quoted(text) + ": " + unit + " " +
                   std::to_string(v) + " is past the end of the image (" + std::to_string(limit) +
                   " " + unit + "s)";
            return false;
        }
        out->push_back(v);
    }
    // unique drops only neighbouring repeats, so the sort has to come first. listed also needs the
    // order for its binary search.
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    return true;
}

// A power of two from `low` up to `high`.
bool parse_size(const char *text, uint64_t low, uint64_t high, uint64_t *out) {
    // Zero would pass the power-of-two test, so `low` must be at least 1 to keep it out. 0x200 &
    // 0x1ff is 0 and passes; 0x600 & 0x5ff is 0x400 and fails. The output may be written even when
    // the result is false.
    return parse_number(text, out) && *out >= low && *out <= high && (*out & (*out - 1)) == 0;
}

// Setting values and their device types, compared exactly. The error message in parse_device
// spells out the same names by hand, so a new type has to be added there too.
const struct {
    const char *name;
    DevType type;
} kTypes[] = {{"nor", DevType::Nor},   {"ram", DevType::Ram},
              {"nand", DevType::Nand}, {"nor-ecc", DevType::NorEcc},
              {"fram", DevType::Fram}, {"nand-mlc", DevType::NandMlc}};

// Needs the erase size and the partitions already in cfg, because they bound the page size and the
// block and page numbers. The type is settled first, since it decides which of the other settings
// are allowed.
bool parse_device(const Settings &s, Config *cfg, std::string *err) {
    if (s.type && *s.type) {
        size_t t = 0;
        const size_t count = sizeof kTypes / sizeof kTypes[0];
        while (t < count && strcmp(s.type, kTypes[t].name) != 0)
            ++t;
        if (t == count) {
            *err = "bad device type " + quoted(s.type) +
                   ": expected nor, ram, nand, nor-ecc, fram or nand-mlc";
            return false;
        }
        cfg->type = kTypes[t].type;
    }
    // Set before the page size setting is read, so an explicit page size replaces it.
    if (cfg->type == DevType::NorEcc)
        cfg->page_size = 16;
    const char *type_name = s.type && *s.type ? s.type : "nor";
    // Settings only some chips have.
    const struct {
        const char *text;
        const char *name;
        bool fits;
        const char *who;
    } only[] = {
        {s.page_size, "page size", cfg->units(), "only nand, nand-mlc and nor-ecc have one"},
        {s.oob_size, "OOB size", cfg->nand(), "only nand and nand-mlc have them"},
        {s.bad_blocks, "bad blocks", cfg->nand(), "only nand and nand-mlc have them"},
        {s.ecc_failed, "ECC-failed pages", cfg->nand(), "only nand and nand-mlc have them"},
        {s.ecc_corrected, "ECC-corrected pages", cfg->nand(), "only nand and nand-mlc have them"}};
    // A setting that doesn't fit the device is an error rather than silently ignored. An empty one
    // counts as not given.
    for (const auto &n : only)
        if (!n.fits && n.text && *n.text) {
            *err = std::string(n.name) + " given for a " + type_name + " device: " + n.who;
            return false;
        }
    uint64_t v;
    if (s.page_size && *s.page_size) {
        if (!parse_size(s.page_size, 1, cfg->erasesize, &v)) {
            *err = "bad page size " + quoted(s.page_size) +
                   ": must be a power of two up to the erase size (" + hex(cfg->erasesize) + ")";
            return false;
        }
        cfg->page_size = static_cast<uint32_t>(v);
    }
    // Catches page sizes that did not come from the setting, which parse_size has already bounded.
    // A nor-ecc device with an erase size of 8 fails here, since its preset page size is 16.
    if (cfg->units() && cfg->page_size > cfg->erasesize) {
        *err = "page size " + hex(cfg->page_size) + " is larger than the erase size " +
               hex(cfg->erasesize) + " (see the page size setting)";
        return false;
    }
    if (s.oob_size && *s.oob_size) {
        if (!parse_number(s.oob_size, &v) || v > cfg->page_size) {
            *err = "bad OOB size " + quoted(s.oob_size) + ": must be a number up to the page size";
            return false;
        }
        cfg->oob_size = static_cast<uint32_t>(v);
    }
    uint64_t blocks = cfg->image_size() / cfg->erasesize;
    // This division runs for every device type, so page_size must be nonzero even where the device
    // has no pages. An image of 0x3000 bytes with 0x200-byte pages has 24, numbered 0 to 23.
    uint64_t pages = cfg->image_size() / cfg->page_size;
    return parse_indices("bad blocks", s.bad_blocks, blocks, "block", &cfg->bad_blocks, err) &&
           parse_indices("protected blocks", s.protect, blocks, "block", &cfg->protect, err) &&
           parse_indices("ECC-failed pages", s.ecc_failed, pages, "page", &cfg->ecc_failed, err) &&
           parse_indices("ECC-corrected pages", s.ecc_corrected, pages, "page", &cfg->ecc_corrected,
                         err);
}

// A cut_at of 0 stands for no cut, which is why N starts at 1. "3:partial:16" gives cut_at 3, the
// Partial mode and cut_keep 16.
bool parse_cut(const char *text, Config *cfg, std::string *err) {
    cfg->cut_at = 0;
    cfg->cut_when = CutWhen::Before;
    cfg->cut_keep = 0;
    if (!text || !*text)
        return true;
    std::vector<std::string> f = split(text, ':');
    uint64_t n = 0;
    // The field count is tested first, so f[1] is not touched when the text has no ':'.
    bool ok = f.size() >= 2 && parse_decimal(f[0].c_str(), &n) && n != 0;
    if (ok && f.size() == 2 && (f[1] == "before" || f[1] == "after"))
        cfg->cut_when = f[1] == "after" ? CutWhen::After : CutWhen::Before;
    else if (ok && f.size() == 3 && f[1] == "partial" && parse_number(f[2].c_str(), &cfg->cut_keep))
        cfg->cut_when = CutWhen::Partial;
    else {
        *err = "bad power cut " + quoted(text) +
               ": expected N:before, N:after or N:partial:K, N from 1";
        return false;
    }
    // Stored last, so a refused text leaves cut_at at 0.
    cfg->cut_at = n;
    return true;
}

} // namespace

const char *op_name(Op op) {
    return op < OpKinds ? kOpNames[op] : "?";
}

// Partitions lie back to back from offset 0, so the end of the last one is the size of the whole
// image.
uint64_t Config::image_size() const {
    return parts.empty() ? 0 : parts.back().offset + parts.back().size;
}

// Settings that need no special handling when they are fetched. The member pointer lets
// settings_from_env fill each field in one loop; a new row is read from the environment at once,
// but still needs its parsing in build_config.
const SettingName kPlainSettings[] = {
    {"erase-size", "MTDSIM_ERASESIZE", &Settings::erasesize, false},
    {"nodes", "MTDSIM_NODES", &Settings::nodes, false},
    {"fault", "MTDSIM_FAULTS", &Settings::faults, true},
    {"cut", "MTDSIM_CUT", &Settings::cut, false},
    {"type", "MTDSIM_TYPE", &Settings::type, false},
    {"page-size", "MTDSIM_PAGE_SIZE", &Settings::page_size, false},
    {"oob-size", "MTDSIM_OOB_SIZE", &Settings::oob_size, false},
    {"bad-blocks", "MTDSIM_BAD_BLOCKS", &Settings::bad_blocks, true},
    {"ecc-failed", "MTDSIM_ECC_FAILED", &Settings::ecc_failed, true},
    {"ecc-corrected", "MTDSIM_ECC_CORRECTED", &Settings::ecc_corrected, true},
    {"protect", "MTDSIM_PROTECT", &Settings::protect, true},
};
const size_t kPlainSettingCount = sizeof kPlainSettings / sizeof kPlainSettings[0];

// Keeps the pointers getenv returns, null for an unset variable, and copies no text. Use the
// result before the environment is changed.
Settings settings_from_env() {
    Settings s;
    s.image = getenv("MTDSIM_IMAGE");
    s.parts = getenv("MTDSIM_PARTS");
    s.strict = getenv("MTDSIM_STRICT");
    s.proc = getenv("MTDSIM_PROC");
    s.log = getenv("MTDSIM_LOG");
    s.sysfs = getenv("MTDSIM_SYSFS");
    for (const SettingName &n : kPlainSettings)
        s.*n.field = getenv(n.env);
    return s;
}

// Checks the settings in order of dependence and stops at the first bad one with its reason in
// err. Without an image it succeeds at once and leaves the other settings unchecked. After a
// failure cfg is partly filled and must not be used.
bool build_config(const Settings &s, Config *cfg, std::string *err) {
    *cfg = Config();
    if (!s.image || !*s.image)
        return true; // inactive

    if (s.erasesize && *s.erasesize) {
        uint64_t es;
        // Zero needs its own test because 0 & (0 - 1) is 0 too. The upper bound keeps the value
        // within the 32-bit field it is cast to.
        if (!parse_number(s.erasesize, &es) || es == 0 || (es & (es - 1)) != 0 || es > (1u << 30)) {
            *err = "bad erase size " + quoted(s.erasesize) + ": must be a power of two up to 1G";
            return false;
        }
        cfg->erasesize = static_cast<uint32_t>(es);
    }
    if (!parse_parts(s.parts, cfg->erasesize, &cfg->parts, err))
        return false;

    // Unset, empty and "0" all leave strict mode as it was.
    if (s.strict && *s.strict && strcmp(s.strict, "0") != 0) {
        if (strcmp(s.strict, "1") != 0) {
            *err = "bad strict setting " + quoted(s.strict) + ": expected 0 or 1";
            return false;
        }
        cfg->strict = true;
    }

    if (s.nodes && *s.nodes) {
        if (!strcmp(s.nodes, "dev"))
            cfg->nodes = Nodes::Dev;
        else if (!strcmp(s.nodes, "sub"))
            cfg->nodes = Nodes::Sub;
        else if (!strcmp(s.nodes, "both"))
            cfg->nodes = Nodes::Both;
        else {
            *err = "bad node style " + quoted(s.nodes) + ": expected dev, sub or both";
            return false;
        }
    }

    if (s.proc && *s.proc) {
        if (!strcmp(s.proc, "none")) {
            cfg->proc = Proc::None;
        } else if (!strncmp(s.proc, "file:", 5) && s.proc[5]) {
            cfg->proc = Proc::File;
            // Everything after the prefix is the path, so it may itself contain colons.
            cfg->proc_file = s.proc + 5;
        } else {
            *err = "bad proc setting " + quoted(s.proc) + ": expected none or file:PATH";
            return false;
        }
    }

    if (s.sysfs && *s.sysfs) {
        if (!strcmp(s.sysfs, "none")) {
            cfg->sysfs = Sysfs::None;
        } else if (!strcmp(s.sysfs, "denied")) {
            cfg->sysfs = Sysfs::Denied;
        } else {
            *err = "bad sysfs setting " + quoted(s.sysfs) + ": expected none or denied";
            return false;
        }
    }

    // Has to follow the erase size and the partition table, which it uses as limits.
    if (!parse_device(s, cfg, err))
        return false;
    if (!parse_faults(s.faults, &cfg->faults, err))
        return false;
    if (!parse_cut(s.cut, cfg, err))
        return false;
    if (s.log)
        cfg->log = s.log;
    cfg->image = s.image;
    // Set only after every check has passed, so a rejected configuration isn't switched on.
    cfg->active = true;
    return true;
}

std::string proc_mtd_text(const Config &cfg) {
    std::string out = "dev:    size   erasesize  name\n";
    char buf[64];
    for (size_t i = 0; i < cfg.parts.size(); ++i) {
        // The buffer holds just the bounded part of the line, at most 44 characters. The name is
        // appended separately, so a long one isn't cut; it goes in unescaped, even with a quote
        // inside. A first partition "pre" of 0x1000 bytes with 0x1000-byte blocks reads: mtd0:
        // 00001000 00001000 "pre".
        snprintf(buf, sizeof buf, "mtd%zu: %8.8x %8.8x \"", i, cfg.parts[i].size, cfg.erasesize);
        out += buf;
        out += cfg.parts[i].name;
        out += "\"\n";
    }
    return out;
}

// The list must be sorted, as parse_indices leaves it; in an unsorted one the binary search can
// miss an entry.
bool listed(const std::vector<uint64_t> &list, uint64_t v) {
    return std::binary_search(list.begin(), list.end(), v);
}

std::string errno_text(int err) {
    for (const ErrnoName &e : kErrnos)
        if (e.value == err)
            return e.name;
    // A value without a name becomes, for example, "E4000". errno_from_text doesn't read that form
    // back; it takes the bare number.
    return "E" + std::to_string(err);
}

// Takes a decimal number or a name from the table, aliases included. Numbers run from 1 to 4095,
// the range Linux keeps for error returns. On failure *err is left alone.
bool errno_from_text(const char *s, int *err) {
    uint64_t n;
    if (parse_decimal(s, &n)) {
        if (n == 0 || n > 4095)
            return false;
        *err = static_cast<int>(n);
        return true;
    }
    for (const ErrnoName &e : kErrnos)
        if (!strcmp(e.name, s)) {
            *err = e.value;
            return true;
        }
    return false;
}

} // namespace mtdsim
