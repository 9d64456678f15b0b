// The NAND sidecar files: page program state and ECC counters.
#include "nand.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "image.h"
#include "sysio.h"

namespace mtdsim {

namespace {

// Keeps the per-page program state and the per-partition ECC counters in two files beside the
// image. Page state is one byte per page, so it is read and written in place at the page number;
// pages without a known byte are judged by their content in the image. The counters are text, so
// an update reads the whole file, changes the rows and writes them back while holding a lock.
// Nothing is cached in memory, so separate processes see each other's changes.
const char kProgrammed = 'P';
const char kErased = 'E';

std::string pages_path(const std::string &image) {
    return image + ".pages";
}

std::string ecc_path(const std::string &image) {
    return image + ".ecc";
}

// True for n == 0.
bool all_ff(const unsigned char *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != 0xFF)
            return false;
    return true;
}

// The whole counter file, under an exclusive lock held by `fd`.
int ecc_load(int fd, std::vector<std::pair<int, EccCounts>> *rows) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (int e = pread_all(fd, &text[0], text.size(), 0))
        return e;
    size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline is still parsed; lines that do not match the format are
        // skipped.
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        int part;
        unsigned corrected, failed;
        if (sscanf(line.c_str(), "mtd%d %u %u", &part, &corrected, &failed) == 3)
            rows->push_back({part, EccCounts{corrected, failed}});
        at = end + 1;
    }
    return 0;
}

} // namespace

// A missing sidecar is not an error: every state byte stays 0, which is neither mark, so the image
// decides for all pages.
int pages_programmed(const std::string &image, uint32_t page_size, uint64_t first, uint64_t count,
                     std::vector<bool> *programmed) {
    programmed->assign(count, true);
    std::vector<char> state(count, 0);
    ImageFd side(pages_path(image), O_RDONLY);
    if (side.err() && side.err() != ENOENT)
        return side.err();
    if (!side.err()) {
        // pread_all pads past the end with 0xFF: unknown, as wanted.
        if (int e = pread_all(side.fd(), state.data(), count, first))
            return e;
    }
    // The content of the span from the first unknown page on, read once:
    // nor-ecc units are small and many.
    uint64_t unknown = count;
    // Here unknown == count means "none found yet", so only the first unknown page is recorded.
    // With states P, ?, E, ? it ends up as 1.
    for (uint64_t i = 0; i < count; ++i) {
        if (state[i] == kProgrammed || state[i] == kErased)
            (*programmed)[i] = state[i] == kProgrammed;
        else if (unknown == count)
            unknown = i;
    }
    if (unknown == count)
        return 0;
    // In that example with first = 10, pages 11 to 13 are read, and page 13 (i = 3) starts at 2 *
    // page_size in the buffer. The known page 12 is read as well but not examined.
    std::vector<unsigned char> bytes((count - unknown) * page_size);
    if (int e = image_read(image, (first + unknown) * page_size, bytes.data(), bytes.size()))
        return e;
    for (uint64_t i = unknown; i < count; ++i)
        if (state[i] != kProgrammed && state[i] != kErased)
            (*programmed)[i] = !all_ff(&bytes[(i - unknown) * page_size], page_size);
    return 0;
}

int pages_mark(const std::string &image, uint64_t first, uint64_t count, bool programmed) {
    if (count == 0)
        return 0;
    // Writing past the end of the file leaves a hole of zero bytes before it, which
    // pages_programmed takes as unknown.
    ImageFd side(pages_path(image), O_RDWR | O_CREAT);
    if (side.err())
        return side.err();
    std::vector<char> state(count, programmed ? kProgrammed : kErased);
    return pwrite_all(side.fd(), state.data(), count, first);
}

int ecc_counts(const std::string &image, int part, EccCounts *out) {
    *out = EccCounts();
    ImageFd side(ecc_path(image), O_RDONLY);
    // Without a counter file nothing has been counted yet, so the zeros already in *out are the
    // answer.
    if (side.err())
        return side.err() == ENOENT ? 0 : side.err();
    // Shared is enough for reading: it keeps out an ecc_add halfway through its rewrite but lets
    // other readers in.
    if (sys_flock(side.fd(), LOCK_SH) != 0)
        return errno;
    std::vector<std::pair<int, EccCounts>> rows;
    int e = ecc_load(side.fd(), &rows);
    for (const auto &r : rows)
        if (r.first == part)
            *out = r.second;
    return e;
}

int ecc_add(const std::string &image, int part, const EccCounts &add) {
    ImageFd side(ecc_path(image), O_RDWR | O_CREAT);
    if (side.err())
        return side.err();
    // Two processes reading at once must not lose each other's counts.
    if (sys_flock(side.fd(), LOCK_EX) != 0)
        return errno;
    std::vector<std::pair<int, EccCounts>> rows;
    if (int e = ecc_load(side.fd(), &rows))
        return e;
    bool found = false;
    for (auto &r : rows)
        if (r.first == part) {
            r.second.corrected += add.corrected;
            r.second.failed += add.failed;
            found = true;
        }
    if (!found)
        rows.push_back({part, add});
    std::string text;
    for (const auto &r : rows) {
        char line[64];
        // The longest line takes 37 characters (11 for the part, 10 for each counter), so 64 bytes
        // hold it.
        snprintf(line, sizeof line, "mtd%d %u %u\n", r.first, r.second.corrected, r.second.failed);
        text += line;
    }
    // The file only grows: counters never go down.
    return pwrite_all(side.fd(), text.data(), text.size(), 0);
}

} // namespace mtdsim
