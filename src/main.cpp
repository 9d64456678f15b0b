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

#include <errno.h>
#include <fcntl.h>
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

// The text and its newline, from the record in the first size bytes of buf.
void show_text(const uint8_t *buf, uint32_t size) {
    const uint32_t len = record_payload_length(buf, size);
    const uint8_t *payload = buf + (len ? record_field_size : 0);
    say(Piece(reinterpret_cast<const char *>(payload), record_shown_length(payload, len)), "\n");
}

void read_action() {
    const uint32_t size = mtd_size(partition);
    Buffer part(size);
    if (!part) {
        no_memory();
        return;
    }
    // The length field decides how much is read again after an ECC failure,
    // also when the read fell short of it.
    memset(part.data(), 0, size < record_field_size ? size : record_field_size);
    int32_t got = flash_read(partition, part.data(), 0, size);
    if (got == flash_read_ecc_failed) {
        // A bad page elsewhere in the partition is no reason to lose the
        // text: read again just the bytes the record claims, never more
        // than the buffer holds (it may be smaller than the field).
        const uint32_t span = record_field_size + record_payload_length(part.data(), size);
        got = flash_read(partition, part.data(), 0, span < size ? span : size);
        if (got == flash_read_ecc_failed)
            say("Reading from mtd failed\n");
    }
    // A failed read shows as an empty text.
    if (got < 0) {
        say("\n");
        return;
    }
    show_text(part.data(), static_cast<uint32_t>(got));
}

void write_action(const char *text) {
    const size_t text_len = strlen(text);
    // Larger than any command-line argument Linux passes.
    if (text_len > record_text_max)
        return;
    const uint32_t n = static_cast<uint32_t>(text_len);
    const uint32_t rec_len = record_size(n);
    // A short text, as most are, on the stack: a malloc cost more than
    // building the record.
    uint8_t near[256];
    const bool small = rec_len <= sizeof near;
    const Buffer heap = small ? Buffer() : Buffer(rec_len);
    uint8_t *rec = small ? near : heap.data();
    if (!rec) {
        say("Not enough memory\n");
        return;
    }
    record_build(rec, text, n);
    say(literal("content="), Piece(text, text_len), literal("\n"));
    say(literal("buf="), reinterpret_cast<const char *>(rec), literal("\n"));
    flash_write(partition, rec, 0, rec_len);
}

// A closed stdin, stdout or stderr would be the number the next open
// gets: the flash device, which messages would then be written into. Each
// closed one is held by /dev/null (or, where even that is missing, by the
// root directory, which refuses writes).
void hold_standard_descriptors() {
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (open("/dev/null", O_RDWR) < 0)
            open("/", O_RDONLY);
    }
}

} // namespace

int main(int argc, char **argv) {
    hold_standard_descriptors();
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
