// Host side of the target run: lists the layouts to boot and checks what the
// VM reported on its console against the case table.
//
//   target-compare TABLE --layouts        one line per layout to boot, fields
//                                         split by tabs: NAME PHASES MTDPARTS
//                                         WORDS (more kernel command line
//                                         words: nandsim's chip and faults)
//   target-compare TABLE --seed NAME FLASH
//                                         writes the initial bytes of the
//                                         layout's read-only partitions into
//                                         the flash file (the VM can't)
//   target-compare TABLE --skipped        names the cases that need the host
//                                         stand-in, which the VM does not run
//                                         (the same with every C library)
//   target-compare TABLE [--libc NAME] LOG...
//                                         compares; prints "N passed, N
//                                         failed, N skipped"; NAME: the C
//                                         library the VM's tool is built
//                                         against, uclibc (default) or musl

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "case_table.h"
#include "escape.h"
#include "report.h"

namespace {

// The ids below open an mtdparts= entry, and the kernel matches them against the name the MTD
// device registered under. They must agree with it character for character, spaces and comma
// included; otherwise the partitions never appear and the runner stops with FATAL.
constexpr const char flash_id[] = "1e000000.flash";
// mtdram: 1 MiB of guest RAM, 64 KiB erase blocks, empty at every boot.
constexpr const char ram_id[] = "mtdram test device";
// nandsim names its chip after the ID table's entry for the ID bytes below.
constexpr const char nand_id[] = "NAND 64MiB 3,3V 8-bit";
// Toshiba, 64 MiB large-page chip; SLC; 2 KiB pages, 64 bytes of OOB,
// 128 KiB blocks (the layout constants in case_table.h).
constexpr const char nand_id_bytes[] = "0x98,0xf2,0x00,0x15";
// Ties the constants in case_table.h to the geometry written out here. The ID bytes themselves are
// not decoded, so whoever changes them must change these three numbers by hand.
static_assert(cases::nand_page_size == 2048 && cases::nand_oob_size == 64 &&
                  cases::nand_block_size == 128 * 1024,
              "the ID bytes give another geometry");

// All modes drop the same cases as the runner's main loop does. A case counted here but skipped in
// the VM would be reported as not run.
bool on_target(const cases::Case &c) {
    return !c.host_only;
}

// The suffix follows each number, not the whole list: marks 3 and 7 with ":0" give "3:0,7:0".
std::string join(const cases::Marks &m, const char *suffix = "") {
    std::string s;
    for (int i = 0; i < m.n; ++i)
        s += (i ? "," : "") + std::to_string(m.at[i]) + suffix;
    return s;
}

// nandsim's settings for a NAND layout. A grave page read zero times before
// it goes bad returns random bytes on every read: uncorrectable. nandsim
// flips bits at random only (one bit in about one page read of 1024),
// never in a chosen page: corrected pages just turn the flips on.
std::string kernel_words(const cases::Layout &l) {
    // Other chips need no extra words; --layouts then prints an empty fourth field after the last
    // tab.
    if (l.chip != cases::Chip::nand)
        return "";
    std::string s = std::string("nandsim.id_bytes=") + nand_id_bytes;
    if (l.bad.n)
        s += " nandsim.badblocks=" + join(l.bad);
    if (l.ecc_failed.n)
        s += " nandsim.gravepages=" + join(l.ecc_failed, ":0");
    if (l.ecc_corrected.n)
        s += " nandsim.bitflips=1";
    return s;
}

// Gives sizes without offsets, so the kernel places the partitions back to back in table order. A
// read-only 128 KiB "a" and a 1 MiB "b" on the NOR flash become "1e000000.flash:128k(a)ro,1M(b)".
std::string mtdparts(const cases::Layout &l) {
    const char *id = l.chip == cases::Chip::nand  ? nand_id
                     : l.chip == cases::Chip::ram ? ram_id
                                                  : flash_id;
    std::string s = std::string(id) + ":";
    for (int i = 0; i < l.nparts; ++i) {
        const uint32_t size = l.parts[i].size;
        s += i ? "," : "";
        // Takes the largest unit that divides the size exactly, so nothing is rounded: 1572864
        // bytes is no whole number of MiB and comes out as "1536k".
        if (size % (1024 * 1024) == 0)
            s += std::to_string(size / (1024 * 1024)) + "M";
        else if (size % 1024 == 0)
            s += std::to_string(size / 1024) + "k";
        else
            s += std::to_string(size);
        // The runner looks its partitions up in /proc/mtd by exactly this name.
        s += "(" + std::string(l.parts[i].name) + ")";
        if (l.parts[i].ro)
            s += "ro";
    }
    return s;
}

// Bytes as the runner shows them (support/escape.h), cut to 300 characters.
std::string show(const uint8_t *data, size_t len) {
    char out[304];
    support::escape_into(out, sizeof out, data, len);
    return out;
}

// For text that arrives already escaped, which must not be escaped a second time. The cut may fall
// inside an escape sequence; that only affects the message, since stderr is compared by length and
// hash.
std::string cut(const std::string &shown) {
    return shown.size() > 300 ? shown.substr(0, 300) + "..." : shown;
}

// Hashes are compared as strings, so this must print what the runner's %016llx prints, leading
// zeros included: 0x1f becomes "000000000000001f".
std::string hex(uint64_t h) {
    char tmp[20];
    snprintf(tmp, sizeof tmp, "%016llx", static_cast<unsigned long long>(h));
    return tmp;
}

// What the VM reported for one case. The defaults stand for lines that never arrived: -2 differs
// from an exit status and from the -1 sent for a signal, and an empty hash equals no 16-digit one.
struct Seen {
    int status = -2, sig = 0;
    size_t err_len = 0, out_len = 0;
    std::string err_hash, out_hash, err_text; // err_text escaped as the runner sent it
    bool err_text_given = false;
    std::map<std::string, std::string> parts; // name -> hash, or "same"/"changed"
    std::map<std::string, std::string> diffs; // name -> where it differs
    // Set by the END line alone; without it the case fails whatever else was read.
    bool ended = false;
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(
            stderr,
            "usage: %s TABLE --layouts | TABLE --seed NAME FLASH | TABLE --skipped | TABLE [--libc "
            "NAME] LOG...\n",
            argv[0]);
        return 2;
    }
    cases::Table t;
    char err[512];
    if (!cases::table_load(argv[1], &t, err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 2;
    }
    if (!strcmp(argv[2], "--skipped")) {
        int n = 0;
        for (int i = 0; i < t.ncases; ++i)
            n += !on_target(t.cases[i]);
        printf("skipped on the target (need the host stand-in): %d\n", n);
        for (int i = 0; i < t.ncases; ++i)
            if (!on_target(t.cases[i]))
                printf("    %s\n", t.cases[i].name);
        cases::table_free(&t);
        return 0;
    }
    if (!strcmp(argv[2], "--layouts")) {
        for (int l = 0; l < t.nlayouts; ++l) {
            int phases = 0;
            for (int i = 0; i < t.ncases; ++i)
                if (t.cases[i].layout == l && on_target(t.cases[i]))
                    phases = std::max(phases, t.cases[i].after >= 0 ? 2 : 1);
            if (phases)
                printf("%s\t%d\t%s\t%s\n", t.layouts[l].name, phases,
                       mtdparts(t.layouts[l]).c_str(), kernel_words(t.layouts[l]).c_str());
        }
        return 0;
    }

    if (!strcmp(argv[2], "--seed") && argc == 5) {
        int layout = -1;
        for (int l = 0; l < t.nlayouts; ++l)
            if (!strcmp(t.layouts[l].name, argv[3]))
                layout = l;
        if (layout < 0) {
            fprintf(stderr, "no layout %s\n", argv[3]);
            return 2;
        }
        const cases::Layout &l = t.layouts[layout];
        std::vector<uint8_t> seed;
        for (int i = 0; i < t.ncases; ++i) {
            const cases::Case &c = t.cases[i];
            if (c.layout != layout || !on_target(c) || c.after >= 0)
                continue;
            uint8_t *img = cases::case_image(&t, &c, false);
            std::vector<uint8_t> mine(img, img + l.total);
            free(img);
            for (int p = 0; p < l.nparts; ++p) {
                if (!l.parts[p].ro)
                    continue;
                const uint32_t at = cases::part_offset(&l, p);
                // nandsim's chip and mtdram are erased at every boot and
                // the VM can't write a read-only partition.
                if (l.chip != cases::Chip::nor &&
                    std::any_of(mine.begin() + at, mine.begin() + at + l.parts[p].size,
                                [](uint8_t b) { return b != 0xff; })) {
                    fprintf(stderr,
                            "%s: read-only partition %s off the NOR flash can only start erased\n",
                            c.name, l.parts[p].name);
                    return 2;
                }
                if (seed.empty())
                    continue;
                if (!std::equal(mine.begin() + at, mine.begin() + at + l.parts[p].size,
                                seed.begin() + at)) {
                    fprintf(stderr,
                            "%s: cases of layout %s start with different bytes in read-only %s\n",
                            c.name, l.name, l.parts[p].name);
                    return 2;
                }
            }
            if (seed.empty())
                seed = mine;
        }
        FILE *f = fopen(argv[4], "r+b");
        if (!f) {
            perror(argv[4]);
            return 2;
        }
        // The NOR flash file holds nothing of a NAND layout.
        for (int p = 0; p < l.nparts && !seed.empty() && l.chip == cases::Chip::nor; ++p) {
            const uint32_t at = cases::part_offset(&l, p);
            if (l.parts[p].ro &&
                (fseek(f, at, SEEK_SET) != 0 ||
                 fwrite(seed.data() + at, 1, l.parts[p].size, f) != l.parts[p].size)) {
                perror(argv[4]);
                return 2;
            }
        }
        fclose(f);
        return 0;
    }

    cases::Libc libc = cases::Libc::uclibc;
    int first_log = 2;
    if (!strcmp(argv[2], "--libc")) {
        if (argc < 4 || !cases::libc_parse(argv[3], &libc)) {
            fprintf(stderr, "%s: --libc takes glibc, uclibc or musl\n", argv[0]);
            return 2;
        }
        first_log = 4;
    }
    std::map<int, Seen> seen;
    std::vector<std::string> fatals;
    std::map<std::string, bool> booted; // "layout phase" -> DONE seen
    for (int a = first_log; a < argc; ++a) {
        std::ifstream f(argv[a]);
        Seen *cur = nullptr;
        std::string boot;
        for (std::string line; std::getline(f, line);) {
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                line.pop_back();
            const size_t at = line.find("@@ ");
            if (at == std::string::npos)
                continue;
            std::istringstream in(line.substr(at + 3));
            std::string tag;
            in >> tag;
            if (tag == "BOOT") {
                std::string name, phase;
                in >> name >> phase;
                boot = name + " " + phase;
                booted[boot] = false;
            } else if (tag == "CASE") {
                int i;
                in >> i;
                cur = &seen[i];
            } else if (tag == "STATUS" && cur) {
                in >> cur->status >> cur->sig;
            } else if ((tag == "ERR" || tag == "OUT") && cur) {
                size_t len;
                std::string h, text;
                in >> len >> h;
                in.get();
                std::getline(in, text);
                if (tag == "ERR") {
                    cur->err_len = len;
                    cur->err_hash = h;
                    cur->err_text_given = text != "-";
                    if (cur->err_text_given)
                        cur->err_text = text == "\"\"" ? "" : text;
                } else {
                    cur->out_len = len;
                    cur->out_hash = h;
                }
            } else if (tag == "DIFF" && cur) {
                std::string name, at, got, want;
                in >> name >> at >> got >> want;
                cur->diffs[name] = "at " + at + ": got " + got + ", want " + want;
            } else if ((tag == "PART" || tag == "RO") && cur) {
                std::string name, v;
                in >> name >> v;
                cur->parts[name] = v;
            } else if (tag == "END" && cur) {
                cur->ended = true;
                cur = nullptr;
            } else if (tag == "FATAL") {
                fatals.push_back(std::string(argv[a]) + ": " + line.substr(at));
            } else if (tag == "DONE") {
                booted[boot] = true;
            }
        }
    }

    int passed = 0, failed = 0;
    int skipped = 0;
    for (int i = 0; i < t.ncases; ++i) {
        const cases::Case &c = t.cases[i];
        if (!on_target(c)) {
            ++skipped;
            continue;
        }
        std::vector<std::string> why;
        auto it = seen.find(i);
        if (it == seen.end() || !it->second.ended) {
            why.push_back("not run in the VM (or its report is cut short)");
        } else {
            Seen &s = it->second;
            const cases::Bytes &e = cases::case_stderr(c, libc);
            const int status = cases::case_status(c, libc);
            if (s.status != status || s.sig != 0)
                why.push_back("exit status " + std::to_string(s.status) + " signal " +
                              std::to_string(s.sig) + ", want " + std::to_string(status));
            if (s.err_len != e.len || s.err_hash != hex(report::hash(e.data, e.len)))
                why.push_back("stderr " +
                              (s.err_text_given ? "\"" + cut(s.err_text) + "\""
                                                : std::to_string(s.err_len) + " bytes") +
                              ", want \"" + show(e.data, e.len) + "\"");
            if (s.out_len != 0)
                why.push_back("stdout not empty");
            const cases::Layout &l = t.layouts[c.layout];
            uint8_t *img = cases::case_image(&t, &c, true);
            for (int p = 0; p < l.nparts; ++p)
                cases::mask_unreadable(&l, p, img + cases::part_offset(&l, p));
            for (int p = 0; p < l.nparts; ++p) {
                auto pv = s.parts.find(l.parts[p].name);
                const std::string got = pv == s.parts.end() ? "missing" : pv->second;
                const std::string want =
                    l.parts[p].ro
                        ? "same"
                        : hex(report::hash(img + cases::part_offset(&l, p), l.parts[p].size));
                if (got != want)
                    why.push_back(std::string("partition ") + l.parts[p].name +
                                  " is not as expected (" + got + ") " + s.diffs[l.parts[p].name]);
            }
            free(img);
        }
        if (why.empty()) {
            ++passed;
        } else {
            ++failed;
            printf("FAIL %s (tests/cases.txt:%d)\n", c.name, c.line);
            for (const auto &w : why)
                printf("    %s\n", w.c_str());
        }
    }
    for (const auto &f : fatals)
        printf("%s\n", f.c_str());
    for (const auto &b : booted)
        if (!b.second)
            printf("boot '%s' did not finish\n", b.first.c_str());
    printf("%d passed, %d failed, %d skipped (need the host stand-in)\n", passed, failed, skipped);
    cases::table_free(&t);
    return failed == 0 && fatals.empty() ? 0 : 1;
}
