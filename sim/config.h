// Stand-in configuration: the partition table, device type, node style,
// bad, protected and ECC-failing places, faults and power cut, parsed from the MTDSIM_* environment
// (preload library) or from the launcher's options. Both share this code so they accept exactly the
// same syntax and print the same messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "number.h"

namespace mtdsim {

struct Partition {
    std::string name;
    uint32_t size = 0;
    bool ro = false;
    uint64_t offset = 0; // where the partition starts in the image file
};

enum class Nodes { Dev, Sub, Both };
// Nor: NOR that programs single bytes (CFI, plain SPI NOR). NorEcc: NOR
// with an ECC unit, programmed once per erase. Fram: FRAM/MRAM behind
// SPI NOR, no erase. NandMlc: nand reporting MTD_MLCNANDFLASH.
enum class DevType { Nor, Ram, Nand, NorEcc, Fram, NandMlc };
enum class Proc { Generated, None, File };
// The partitions' sysfs entries: there, missing (no /sys), or there but not
// for this process to open (an entry of mode 0400, a user that is not root).
enum class Sysfs { Present, None, Denied };
// Before: the cut operation has no effect; After: it took effect; Partial:
// a write stored only its first cut_keep bytes.
enum class CutWhen { Before, After, Partial };

// Operation kinds that faults are counted by.
enum Op {
    OpProc,
    OpOpen,
    OpGetinfo,
    OpErase,
    OpSeek,
    OpRead,
    OpWrite,
    OpClose,
    OpFlock,
    OpEccstats,
    OpBadblock,
    OpSysfs,
    OpKinds
};
const char *op_name(Op op);

enum class FaultKind {
    error,       // fail with errno `value`, without effect
    short_count, // read/write: transfer at most `value` bytes
    erasesize,   // getinfo: succeed, reporting erase size `value`
    ignore,      // erase/write/flock: report success, change nothing
};

struct Fault {
    Op op = OpProc;
    uint64_t nth = 0; // 1-based, per kind
    FaultKind kind = FaultKind::error;
    uint64_t value = 0;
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
    const char *type = nullptr;
    const char *page_size = nullptr;
    const char *oob_size = nullptr;
    const char *bad_blocks = nullptr;
    const char *ecc_failed = nullptr;
    const char *ecc_corrected = nullptr;
    const char *protect = nullptr;
    const char *sysfs = nullptr;
};

// The settings a launcher option or variable carries as it is: option
// "--page-size" is variable MTDSIM_PAGE_SIZE. Options marked `list` may be
// repeated; their values join with ','.
struct SettingName {
    const char *option; // without "--"
    const char *env;
    const char *Settings::*field;
    bool list;
};
extern const SettingName kPlainSettings[];
extern const size_t kPlainSettingCount;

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
    CutWhen cut_when = CutWhen::Before;
    uint64_t cut_keep = 0; // CutWhen::Partial: bytes of the write that are stored
    std::string log;
    DevType type = DevType::Nor;
    uint32_t page_size = 2048;    // nand: the page; nor-ecc: the ECC unit (16 by default)
    uint32_t oob_size = 64;       // nand only
    Sysfs sysfs = Sysfs::Present; // /sys/class/mtd/mtdN/dev
    // Erase-block indices and page indices from the start of the image,
    // sorted, without repeats.
    std::vector<uint64_t> bad_blocks, protect, ecc_failed, ecc_corrected;

    uint64_t image_size() const;
    bool nand() const { return type == DevType::Nand || type == DevType::NandMlc; }
    // Chips that program whole units once per erase, keeping their state
    // in IMAGE.pages.
    bool units() const { return nand() || type == DevType::NorEcc; }
    uint32_t write_size() const { return units() ? page_size : 1; }
};

// Decimal, 0x-hex, optional k/K (x1024) or m/M (x1048576) suffix.
using mtdtext::parse_number;

Settings settings_from_env();

// Fills *cfg from the settings. On error returns false with a one-line
// message (no "mtdsim: " prefix) in *err.
bool build_config(const Settings &s, Config *cfg, std::string *err);

// /proc/mtd as the kernel prints it for this table.
std::string proc_mtd_text(const Config &cfg);

// True when the sorted list holds v.
bool listed(const std::vector<uint64_t> &list, uint64_t v);

// "EIO" for EIO; "E<number>" for numbers without a name.
std::string errno_text(int err);
// Accepts a name from the errno table or a decimal number 1..4095.
bool errno_from_text(const char *s, int *err);

} // namespace mtdsim
