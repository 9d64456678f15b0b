// The kinds of flash chip the tests run on, once for all of them: the
// name the stand-in knows each by (MTDSIM_TYPE; nullptr for its default,
// NOR), what MEMGETINFO reports of it, and its program unit at its usual
// size (the ECC unit of ECC'd NOR, a NAND page; tests of other geometry
// give their own). And NAND's one window in what a power cut may leave.
#pragma once

#include <mtd/mtd-user.h>
#include <stdint.h>

namespace support {

struct ChipKind {
    const char *name;
    const char *sim_type;
    uint32_t mtd_type;
    uint32_t mtd_flags;
    uint32_t writesize;
};

constexpr ChipKind nor_kind = {"nor", nullptr, MTD_NORFLASH, MTD_WRITEABLE | MTD_BIT_WRITEABLE, 1};
constexpr ChipKind nor_ecc_kind = {"nor-ecc", "nor-ecc", MTD_NORFLASH, MTD_WRITEABLE, 16};
constexpr ChipKind fram_kind = {"fram", "fram", MTD_NORFLASH,
                                MTD_WRITEABLE | MTD_BIT_WRITEABLE | MTD_NO_ERASE, 1};
constexpr ChipKind ram_kind = {"ram", "ram", MTD_RAM,
                               MTD_WRITEABLE | MTD_BIT_WRITEABLE | MTD_NO_ERASE, 1};
constexpr ChipKind nand_kind = {"nand", "nand", MTD_NANDFLASH, MTD_WRITEABLE, 2048};
constexpr ChipKind nand_mlc_kind = {"nand-mlc", "nand-mlc", MTD_MLCNANDFLASH, MTD_WRITEABLE, 2048};

constexpr bool is_nand(const ChipKind &k) {
    return k.mtd_type == MTD_NANDFLASH || k.mtd_type == MTD_MLCNANDFLASH;
}
constexpr bool bit_writeable(const ChipKind &k) {
    return (k.mtd_flags & MTD_BIT_WRITEABLE) != 0;
}
constexpr bool erases(const ChipKind &k) {
    return (k.mtd_flags & MTD_NO_ERASE) == 0;
}

// A cut inside a write of length bytes at partition offset at. On NAND
// the first block's pages go in one write, in page order: once the record
// is longer than a page, a cut inside that write can leave its first
// pages new and the rest erased. Anywhere else a cut leaves the old
// record, the new one or an empty one.
constexpr bool in_nand_window(bool nand, uint64_t writesize, uint64_t erasesize, uint64_t at,
                              uint64_t length, uint64_t record_size) {
    return nand && at < erasesize && length > writesize && record_size > writesize;
}

} // namespace support
