// mtdtext-image: the device-information record in a flash image file, on a
// build host: writes an image for a programmer to put on the flash, or
// reads the text from a dump of one.
//
//   mtdtext-image write --size SIZE [--erase-size E] [--offset OFF [--output NEW]]
//                       IMAGE {TEXT | --text-file FILE}
//   mtdtext-image read [--offset OFF] [--size SIZE] [--oob PAGE:OOB] IMAGE
//
// The text read goes to stdout, messages to stderr; exit status 1 on any
// failure, and a failed write leaves the file as it was. "-" is stdin for
// a read's IMAGE and FILE, stdout for a new image's IMAGE and NEW.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "holders.h"
#include "image_file.h"
#include "image_read.h"
#include "image_write.h"
#include "number.h"

using namespace mtdimage;
using mtdtext::Fd;

namespace {

const char program[] = "mtdtext-image";

const char help_text[] =
    "Usage: mtdtext-image write --size SIZE [--erase-size E] [--offset OFF [--output NEW]]\n"
    "           IMAGE {TEXT | --text-file FILE}\n"
    "       mtdtext-image read [--offset OFF] [--size SIZE] [--oob PAGE:OOB] IMAGE\n"
    "\n"
    "The device-information record of mtdtext in a flash image file.\n"
    "\n"
    "write  stores TEXT as mtdtext -w leaves it on the flash. Without --offset,\n"
    "       IMAGE becomes a new image of a SIZE-byte partition: the record, then\n"
    "       erased bytes (0xff). With --offset, IMAGE is an existing image of the\n"
    "       whole flash and the partition starts at byte OFF: only the record's\n"
    "       bytes change; --output NEW leaves IMAGE alone and writes the result\n"
    "       to NEW. --erase-size checks that the partition is whole erase blocks.\n"
    "       --text-file takes the text from FILE, byte for byte, in place of TEXT.\n"
    "read   prints the text as mtdtext -r shows it, and a newline, on stdout.\n"
    "       The partition starts at OFF (default 0) and is SIZE bytes long\n"
    "       (default: up to the end of IMAGE). --oob reads a NAND dump whose\n"
    "       pages of PAGE bytes are each followed by OOB out-of-band bytes\n"
    "       (nanddump --oob --bb=padbad: bad blocks as erased bytes, so that\n"
    "       offsets stay those of the chip); OFF and SIZE count flash bytes.\n"
    "\n"
    "IMAGE - of a new image, and NEW -, are the standard output; IMAGE - of a read,\n"
    "and FILE -, the standard input.\n"
    "Sizes and offsets: decimal or 0x hex, with an optional k (KiB), M (MiB) or G (GiB).\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Exit status: 0 on success, 1 on any failure. See mtdtext-image(1).\n";

void complain(const char *what, const char *why) {
    fprintf(stderr, "%s: %s%s%s\n", program, what ? what : "", what ? ": " : "", why);
}

int usage_error(const char *why) {
    complain(nullptr, why);
    fprintf(stderr, "Try '%s --help'.\n", program);
    return 1;
}

// A size or an offset: false with a message for anything else, or a value
// past limit.
bool number_arg(const char *opt, const char *arg, uint64_t limit, uint64_t *v) {
    if (mtdtext::parse_number(arg, v) && *v <= limit)
        return true;
    fprintf(stderr, "%s: %s: '%s' is not a number from 0 to %llu (k, M and G suffixes allowed)\n",
            program, opt, arg, static_cast<unsigned long long>(limit));
    return false;
}

// PAGE:OOB, both numbers, a page of at least one byte.
bool oob_arg(const char *arg, Layout *l) {
    const char *colon = strchr(arg, ':');
    uint64_t page, oob;
    if (colon && mtdtext::parse_number(arg, colon, &page) &&
        mtdtext::parse_number(colon + 1, &oob) && page >= 1 && page <= UINT32_MAX / 2 &&
        oob <= UINT32_MAX / 2) {
        l->page = static_cast<uint32_t>(page);
        l->oob = static_cast<uint32_t>(oob);
        return true;
    }
    fprintf(stderr, "%s: --oob: '%s' is not PAGE:OOB (a page of at least 1 byte)\n", program, arg);
    return false;
}

enum Opt {
    opt_size = 1,
    opt_erase,
    opt_offset,
    opt_oob,
    opt_output,
    opt_text_file,
    opt_help,
    opt_version
};

const option long_options[] = {
    {"size", required_argument, nullptr, opt_size},
    {"erase-size", required_argument, nullptr, opt_erase},
    {"offset", required_argument, nullptr, opt_offset},
    {"oob", required_argument, nullptr, opt_oob},
    {"output", required_argument, nullptr, opt_output},
    {"text-file", required_argument, nullptr, opt_text_file},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

struct Args {
    bool write = false;
    bool have_size = false, have_erase = false, have_offset = false, have_oob = false;
    uint64_t size = 0, erase = 0, offset = 0;
    Layout layout;
    const char *image = nullptr;
    const char *text = nullptr;
    const char *text_file = nullptr;
    const char *output = nullptr;
};

// 0: go on; else the exit status plus one (help and version end the run).
int parse(int argc, char **argv, Args *a) {
    a->write = !strcmp(argv[1], "write");
    // getopt starts after the action's name, and reports nothing itself.
    opterr = 0;
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc - 1, argv + 1, ":", long_options, nullptr)) != -1) {
        switch (opt) {
        case opt_size:
            if (!number_arg("--size", optarg, UINT32_MAX, &a->size))
                return 2;
            if (a->size == 0)
                return usage_error("--size: a partition holds at least one byte") + 1;
            a->have_size = true;
            break;
        case opt_erase:
            if (!number_arg("--erase-size", optarg, UINT32_MAX, &a->erase))
                return 2;
            a->have_erase = true;
            break;
        case opt_offset:
            if (!number_arg("--offset", optarg, INT64_MAX, &a->offset))
                return 2;
            a->have_offset = true;
            break;
        case opt_oob:
            if (!oob_arg(optarg, &a->layout))
                return 2;
            a->have_oob = true;
            break;
        case opt_output:
            a->output = optarg;
            break;
        case opt_text_file:
            a->text_file = optarg;
            break;
        case opt_help:
            fputs(help_text, stdout);
            return 1;
        case opt_version:
            printf("%s %s\n", program, MTDTEXT_VERSION);
            return 1;
        default: {
            // An unknown letter is in optopt (it may sit inside a cluster
            // such as -xy); a long option is the word getopt just passed,
            // argv[optind] here as getopt counts from argv + 1.
            char why[160];
            if (opt == '?' && optopt)
                snprintf(why, sizeof why, "%s: unknown option '-%c'", argv[1], optopt);
            else
                snprintf(why, sizeof why, "%s: %s '%s'", argv[1],
                         opt == ':' ? "a value is missing after" : "unknown option",
                         argv[optind] ? argv[optind] : "");
            return usage_error(why) + 1;
        }
        }
    }
    char **rest = argv + 1 + optind;
    const int nrest = argc - 1 - optind;
    if (a->write) {
        if (!a->have_size)
            return usage_error("write: --size SIZE is needed") + 1;
        if (a->have_oob)
            return usage_error("write: --oob is for reading a NAND dump") + 1;
        if (a->output && !a->have_offset)
            return usage_error("write: --output is for writing into an image with --offset") + 1;
        if (a->text_file ? nrest != 1 : nrest != 2)
            return usage_error(a->text_file ? "write: IMAGE is needed, and no TEXT with --text-file"
                                            : "write: IMAGE and TEXT are needed") +
                   1;
        if (!a->text_file)
            a->text = rest[1];
        if (a->have_offset && is_standard_stream(rest[0]))
            return usage_error("write: with --offset, IMAGE is a file (- is a new image)") + 1;
    } else {
        if (a->have_erase)
            return usage_error("read: --erase-size is for writing") + 1;
        if (a->text_file || a->output)
            return usage_error(a->text_file ? "read: --text-file is for writing"
                                            : "read: --output is for writing") +
                   1;
        if (nrest != 1)
            return usage_error("read: one IMAGE is needed") + 1;
    }
    a->image = rest[0];
    return 0;
}

// FILE, or the standard input for "-", read whole; false with a message.
bool read_text_file(const char *path, Memory *m) {
    const bool in = is_standard_stream(path);
    Fd f(in ? -1 : open(path, O_RDONLY | O_CLOEXEC));
    if ((!in && f.get() < 0) || !file_read_whole(in ? 0 : f.get(), m)) {
        complain(in ? "stdin" : path, strerror(errno));
        return false;
    }
    return true;
}

int do_write(const Args &a) {
    if (a.have_erase && a.erase == 0)
        return usage_error("--erase-size: an erase block holds at least one byte");
    Memory file = {nullptr, 0};
    if (a.text_file && !read_text_file(a.text_file, &file))
        return 1;
    WriteRequest w;
    w.path = a.image;
    w.text = a.text_file ? reinterpret_cast<const char *>(file.data) : a.text;
    w.text_len = a.text_file ? static_cast<size_t>(file.len) : strlen(a.text);
    w.output = a.output;
    w.size = static_cast<uint32_t>(a.size);
    w.erase_size = static_cast<uint32_t>(a.erase);
    w.at_offset = a.have_offset;
    w.offset = a.offset;
    char err[256];
    const bool ok = image_write(w, err, sizeof err);
    free(file.data);
    // Messages name the file that was to change.
    const char *to = a.output ? a.output : a.image;
    if (!ok) {
        complain(is_standard_stream(to) ? "stdout" : to, err);
        return 1;
    }
    if (is_standard_stream(to) && fflush(stdout) != 0) {
        complain("stdout", strerror(errno));
        return 1;
    }
    return 0;
}

int do_read(const Args &a) {
    const bool in = is_standard_stream(a.image);
    const char *name = in ? "stdin" : a.image;
    Fd f(in ? -1 : open(a.image, O_RDONLY | O_CLOEXEC));
    if (!in && f.get() < 0) {
        complain(name, strerror(errno));
        return 1;
    }
    int fd = in ? 0 : f.get();
    // A directory opens, and its length is whatever the file system says.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        complain(name, strerror(EISDIR));
        return 1;
    }
    int64_t len = file_length(fd);
    // A pipe (nanddump straight into it, say) is read whole into memory:
    // the reader goes back and forth.
    Memory piped = {nullptr, 0};
    if (len < 0 && in && errno == ESPIPE) {
        if (!file_read_whole(fd, &piped)) {
            complain(name, strerror(errno));
            return 1;
        }
        len = static_cast<int64_t>(piped.len);
    }
    if (len < 0) {
        complain(name, strerror(errno));
        return 1;
    }
    const Source src = piped.data ? Source{memory_read_at, &piped, piped.len}
                                  : Source{file_read_at, &fd, static_cast<uint64_t>(len)};
    Layout l = a.layout;
    l.offset = a.offset;
    l.size = a.size;
    uint8_t *text = nullptr;
    uint32_t n = 0;
    char err[256];
    const bool read = image_read_text(src, l, &text, &n, err, sizeof err);
    free(piped.data);
    if (!read) {
        complain(name, err);
        return 1;
    }
    const bool ok =
        fwrite(text, 1, n, stdout) == n && fputc('\n', stdout) != EOF && fflush(stdout) == 0;
    free(text);
    if (!ok) {
        complain("stdout", strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usage_error("write or read is needed");
    if (!strcmp(argv[1], "--help")) {
        fputs(help_text, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (!strcmp(argv[1], "--version")) {
        printf("%s %s\n", program, MTDTEXT_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (strcmp(argv[1], "write") && strcmp(argv[1], "read")) {
        char why[160];
        snprintf(why, sizeof why, "unknown action '%s': write or read", argv[1]);
        return usage_error(why);
    }
    Args a;
    if (const int end = parse(argc, argv, &a))
        return end - 1;
    return a.write ? do_write(a) : do_read(a);
}
