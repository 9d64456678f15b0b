// Stand-in configuration: the partition table, node style, faults and
// power cut, parsed from the MTDSIM_* environment (preload library) or from
// the launcher's options. Both share this code so they accept exactly the
// same syntax and print the same messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mtdsim {

struct Partition {
    std::string name;
    uint32_t size = 0;
    bool ro = false;
    uint64_t offset = 0; // where the partition starts in the image file
};

enum class Nodes { Dev, Sub, Both };
enum class Proc { Generated, None, File };

// Operation kinds that faults are counted by.
enum Op { OpProc, OpOpen, OpGetinfo, OpErase, OpSeek, OpRead, OpWrite, OpClose, OpKinds };
const char *op_name(Op op);

struct Fault {
    Op op = OpProc;
    uint64_t nth = 0; // 1-based, per kind
    int err = 0;      // fail with this errno, or
    bool is_short = false;
    uint64_t keep = 0; // ... transfer only this many bytes, or
    bool is_erasesize = false;
    uint64_t erasesize = 0; // ... MEMGETINFO succeeds but reports this erase size
};

// Raw text of each setting; nullptr means "not given".
struct Settings {
    const char *image = nullptr;
    const char *parts = nullptr;
    const char *erasesize = nullptr;
    const char *strict = nullptr;
    const char *nodes = nullptr;
    const char *proc = nullptr;
    const char *faults = nullptr;
    const char *cut = nullptr;
    const char *log = nullptr;
};

struct Config {
    bool active = false; // false: pass everything through
    std::string image;
    std::vector<Partition> parts;
    uint32_t erasesize = 64 * 1024;
    bool strict = false;
    Nodes nodes = Nodes::Dev;
    Proc proc = Proc::Generated;
    std::string proc_file;
    std::vector<Fault> faults;
    uint64_t cut_at = 0; // 0: no power cut
    bool cut_after = false;
    std::string log;

    uint64_t image_size() const;
};

// Decimal, 0x-hex, optional k/K (x1024) or m/M (x1048576) suffix.
bool parse_number(const char *s, uint64_t *out);

Settings settings_from_env();

// Fills *cfg from the settings. On error returns false with a one-line
// message (no "mtdsim: " prefix) in *err.
bool build_config(const Settings &s, Config *cfg, std::string *err);

// /proc/mtd as the kernel prints it for this table.
std::string proc_mtd_text(const Config &cfg);

// "EIO" for EIO; "E<number>" for numbers without a name.
std::string errno_text(int err);
// Accepts a name from the errno table or a decimal number 1..4095.
bool errno_from_text(const char *s, int *err);

} // namespace mtdsim
