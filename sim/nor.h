// The flash image file and NOR programming rules. Every change goes to the
// file at once (pwrite), so the contents outlive a killed process like
// flash outlives a power cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mtdsim {

// Creates the image if missing and pads it with 0xFF (erased flash) up to
// `size` bytes. Existing contents are kept. Returns false with a message.
bool image_prepare(const std::string &path, uint64_t size, std::string *err);

// Each returns 0 or an errno value.
int nor_read(const std::string &image, uint64_t off, void *buf, size_t n);
// Programming can only clear bits: new = old AND data. With `strict`, data
// that needs a 0 bit to become 1 is refused with EIO and nothing is written.
int nor_program(const std::string &image, uint64_t off, const void *data, size_t n, bool strict);
// Sets the range to 0xFF.
int nor_erase(const std::string &image, uint64_t off, uint64_t n);

} // namespace mtdsim
