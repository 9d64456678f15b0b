// Runs the real mtdtext binary under the host MTD stand-in and collects
// what it did: stderr, stdout, exit status, the flash image and the op log.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace hosttest {

struct Run {
    std::string err;
    std::string out;
    int status = -1; // exit status, or -1 when killed
    int signal = 0;  // the signal that ended it, if any
    std::vector<uint8_t> image;
    std::vector<std::string> log;
    bool wrapped = false; // ran under $MTDTEXT_TEST_WRAPPER
};

struct Setup {
    std::string parts = "dev_info:64k"; // stand-in partition table
    std::string erasesize = "64k";
    std::vector<uint8_t> image; // initial flash; 0xff up to the table size if shorter
    std::vector<std::pair<std::string, std::string>> env; // extra MTDSIM_* settings
    std::string argv0 = "mtdtext";
    std::vector<std::string> args;
    const char *program = nullptr; // default: the mtdtext under test
    std::vector<int> closed_fds;   // standard descriptors (0-2) the program starts without
};

// A fresh directory per run under the build tree; removed by the destructor.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;
    std::string path(const char *file) const { return dir_ + "/" + file; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// Runs setup in sandbox (image at flash.img, log at ops.log); keeps the
// image file so a second run can continue on the same flash.
//
// With MTDTEXT_TEST_WRAPPER set (e.g. "valgrind -q --error-exitcode=99"),
// the program runs under that command, words split at blanks. The wrapper
// passes the program's path on as its argv[0], so a run whose argv0 is
// neither a bare name nor the program's path runs unwrapped.
Run run_tool(const Sandbox &box, const Setup &setup, bool keep_image = false);

std::string escape(const std::string &bytes);
std::string escape(const uint8_t *data, size_t len);

// Where two images first differ, as a readable line; empty when equal.
std::string image_diff(const std::vector<uint8_t> &want, const std::vector<uint8_t> &got,
                       const std::vector<std::pair<std::string, uint32_t>> &parts);

} // namespace hosttest
