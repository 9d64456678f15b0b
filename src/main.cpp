// mtdtext: keeps the device-information text in the "dev_info" flash
// partition.
//
// usage: mtdtext [-r] [-w content]...
//
//   -r          print the stored text on stderr
//   -w content  store content (an empty content does nothing)
//
// Options run one at a time in command-line order. Everything goes to
// stderr. Exit status 1 after a bad command line, else 0, also when the
// flash could not be read or written (the message tells).

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "flash.h"
#include "holders.h"
#include "record.h"
#include "say.h"

using namespace mtdtext;

namespace {

constexpr const char partition[] = "dev_info";

void usage(const char *argv0) {
    say("Usage: ", argv0,
        " [options]\nOptions:\n"
        " -r :\t\tread content from Config flash partition\n"
        " -w content:\t\twrite content to Config flash partition\n\n");
}

// Nothing could be read: say why, and still give the one payload line
// that scripts reading the text expect.
void no_memory() {
    say("Not enough memory\n");
    say("\n");
}

void read_action() {
    const uint32_t size = mtd_size(partition);
    Buffer part(size);
    if (!part) {
        no_memory();
        return;
    }
    // On failure the buffer keeps its zeros, which decode as an empty text.
    flash_read(partition, part.data(), 0, size);
    const uint32_t len = record_length(part.data(), size);
    Buffer payload(len);
    if (!payload) {
        no_memory();
        return;
    }
    if (len)
        memcpy(payload.data(), part.data() + record_field_size, len);
    const uint32_t shown = record_text_len(payload.data(), len);
    say(Piece(reinterpret_cast<const char *>(payload.data()), shown), "\n");
}

void write_action(const char *text) {
    const size_t text_len = strlen(text);
    // Larger than any command-line argument Linux passes.
    if (text_len > record_text_max)
        return;
    const uint32_t n = static_cast<uint32_t>(text_len);
    const uint32_t rec_len = record_size(n);
    Buffer rec(rec_len);
    if (!rec) {
        say("Not enough memory\n");
        return;
    }
    record_build(rec.data(), text, n);
    say("content=", Piece(text, text_len), "\n");
    say("buf=", reinterpret_cast<const char *>(rec.data()), "\n");
    flash_write(partition, rec.data(), 0, rec_len);
}

} // namespace

int main(int argc, char **argv) {
    // getopt's diagnostics go through stdio; line buffering makes each of
    // them one write, like the tool's own lines, on libcs whose stderr is
    // unbuffered.
    static char stderr_line[256];
    setvbuf(stderr, stderr_line, _IOLBF, sizeof stderr_line);
    const char *argv0 = argc > 0 && argv[0] ? argv[0] : "mtdtext";
    if (argc < 2) {
        usage(argv0);
        return 1;
    }
    int opt;
    while ((opt = getopt(argc, argv, "rw:")) != -1) {
        switch (opt) {
        case 'r':
            read_action();
            break;
        case 'w':
            if (optarg && optarg[0] != '\0')
                write_action(optarg);
            break;
        default:
            usage(argv0);
            return 1;
        }
    }
    return 0;
}
