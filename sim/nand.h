// NAND (and ECC'd NOR) state the image alone can not hold, kept in files
// next to it so it lasts across runs like the chip does:
//   IMAGE.pages  one byte per page (nor-ecc: ECC unit) of the image: 'P'
//                programmed since its last erase, 'E' erased. Anything else
//                (a missing or short file, a hole) is unknown: such a page
//                counts as programmed unless it reads all 0xFF, which is how
//                an image made elsewhere is taken.
//   IMAGE.ecc    the ECC counters of each partition since the image was
//                made, like the kernel's since-boot counters: one line
//                "mtdN CORRECTED FAILED" per partition that has any.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mtdsim {

// Each returns 0 or an errno value.
// (*programmed)[i] for page first + i, i < count.
int pages_programmed(const std::string &image, uint32_t page_size, uint64_t first, uint64_t count,
                     std::vector<bool> *programmed);
int pages_mark(const std::string &image, uint64_t first, uint64_t count, bool programmed);

struct EccCounts {
    uint32_t corrected = 0;
    uint32_t failed = 0;
};
int ecc_counts(const std::string &image, int part, EccCounts *out);
int ecc_add(const std::string &image, int part, const EccCounts &add);

} // namespace mtdsim
