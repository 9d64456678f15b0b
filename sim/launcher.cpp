// mtdsim: runs a command with the MTD stand-in preloaded.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "nor.h"
#include "sysio.h"

namespace mtdsim {

int sys_open(const char *path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
int sys_close(int fd) {
    return ::close(fd);
}
ssize_t sys_write(int fd, const void *buf, size_t n) {
    return ::write(fd, buf, n);
}

} // namespace mtdsim

namespace {

const char kHelp[] =
    "usage: mtdsim --flash IMG --parts TABLE [options] -- COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND on stand-in MTD flash: /proc/mtd and /dev/mtdN are served\n"
    "from the image file IMG, which keeps its contents between runs.\n"
    "\n"
    "  --flash IMG          flash image; created, or padded with 0xFF, as needed\n"
    "  --parts TABLE        partitions laid out from offset 0: name:size[:ro],...\n"
    "                       sizes decimal, 0x-hex, or with a k/K or m/M suffix\n"
    "  --erase-size SIZE    erase block size, a power of two (default 64k)\n"
    "  --strict             a write that needs a 0 bit to become 1 fails with EIO\n"
    "                       (default: new = old AND data, as NOR programs)\n"
    "  --nodes dev|sub|both device nodes /dev/mtdN, /dev/mtd/N or both (default dev)\n"
    "  --no-proc            /proc/mtd does not exist\n"
    "  --proc-file PATH     /proc/mtd serves the bytes of PATH\n"
    "  --fault OP#N=ERR     the N-th OP fails with errno ERR (name or number);\n"
    "  --fault OP#N=short:K ... or a read/write transfers only K bytes,\n"
    "  --fault getinfo#N=erasesize:K  ... or MEMGETINFO reports erase size K.\n"
    "                       OP: proc open getinfo erase seek read write close\n"
    "                       (repeatable; counted per process)\n"
    "  --cut N:before|after power cut (SIGKILL) at the N-th logged operation\n"
    "  --log PATH           append one line per operation to PATH\n"
    "  --help               this text\n"
    "\n"
    "example:\n"
    "  mtdsim --flash dev.img --parts 'u-boot:256k,dev_info:64k,rootfs:640k' \\\n"
    "         --erase-size 64k -- mtdtext -w \"serial=42\"\n";

[[noreturn]] void die(const std::string &msg) {
    fprintf(stderr, "mtdsim: %s\n", msg.c_str());
    exit(2);
}

std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        die(std::string("cannot get the current directory: ") + strerror(errno));
    return std::string(cwd) + "/" + path;
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool readable(const std::string &path) {
    return access(path.c_str(), R_OK) == 0;
}

// The preload library sits next to the launcher in the build tree, or in
// ../lib next to an installed bin/.
std::string find_library() {
    if (const char *lib = getenv("MTDSIM_LIBRARY")) {
        if (!readable(lib))
            die(std::string("MTDSIM_LIBRARY '") + lib + "': " + strerror(errno));
        return absolute(lib);
    }
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0)
        die(std::string("cannot resolve /proc/self/exe: ") + strerror(errno));
    exe[n] = '\0';
    std::string dir = dir_of(exe);
    for (const std::string &cand : {dir + "/libmtdsim.so", dir + "/../lib/libmtdsim.so"})
        if (readable(cand))
            return cand;
    die("cannot find libmtdsim.so next to " + std::string(exe) + " (set MTDSIM_LIBRARY)");
}

void set_or_unset(const char *name, const char *value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

} // namespace

int main(int argc, char **argv) {
    std::string flash, parts, erase_size, nodes, proc_file, cut, log;
    bool have_flash = false, have_parts = false, strict = false, no_proc = false;
    std::vector<std::string> faults;

    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-')
            break; // the command
        std::string name = arg, value;
        bool inline_value = false;
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        auto take = [&]() -> std::string {
            if (inline_value)
                return value;
            if (i + 1 >= argc)
                die(name + " needs a value");
            return argv[++i];
        };
        auto no_value = [&]() {
            if (inline_value)
                die(name + " takes no value");
        };
        if (name == "--help" || name == "-h") {
            fputs(kHelp, stdout);
            return 0;
        } else if (name == "--flash") {
            flash = take();
            have_flash = true;
        } else if (name == "--parts") {
            parts = take();
            have_parts = true;
        } else if (name == "--erase-size") {
            erase_size = take();
        } else if (name == "--strict") {
            no_value();
            strict = true;
        } else if (name == "--nodes") {
            nodes = take();
        } else if (name == "--no-proc") {
            no_value();
            no_proc = true;
        } else if (name == "--proc-file") {
            proc_file = take();
            if (proc_file.empty())
                die("--proc-file needs a file name");
        } else if (name == "--fault") {
            faults.push_back(take());
        } else if (name == "--cut") {
            cut = take();
        } else if (name == "--log") {
            log = take();
            if (log.empty())
                die("--log needs a file name");
        } else {
            die("unknown option '" + arg + "' (see --help)");
        }
    }
    if (!have_flash || flash.empty())
        die("--flash IMG is required (see --help)");
    if (!have_parts)
        die("--parts TABLE is required (see --help)");
    if (no_proc && !proc_file.empty())
        die("--no-proc and --proc-file exclude each other");
    if (i >= argc)
        die("no command given (see --help)");

    // Absolute paths: the command may change directory before it touches
    // the flash, and every child process reads these again.
    flash = absolute(flash);
    if (!log.empty())
        log = absolute(log);
    std::string proc;
    if (no_proc)
        proc = "none";
    if (!proc_file.empty()) {
        proc_file = absolute(proc_file);
        if (!readable(proc_file))
            die("cannot read proc file '" + proc_file + "': " + strerror(errno));
        proc = "file:" + proc_file;
    }
    std::string fault_list;
    for (const std::string &f : faults)
        fault_list += (fault_list.empty() ? "" : ",") + f;

    mtdsim::Settings s;
    s.image = flash.c_str();
    s.parts = parts.c_str();
    s.erasesize = erase_size.empty() ? nullptr : erase_size.c_str();
    s.strict = strict ? "1" : nullptr;
    s.nodes = nodes.empty() ? nullptr : nodes.c_str();
    s.proc = proc.empty() ? nullptr : proc.c_str();
    s.faults = fault_list.empty() ? nullptr : fault_list.c_str();
    s.cut = cut.empty() ? nullptr : cut.c_str();
    s.log = log.empty() ? nullptr : log.c_str();

    mtdsim::Config cfg;
    std::string err;
    if (!mtdsim::build_config(s, &cfg, &err))
        die(err);
    if (!mtdsim::image_prepare(cfg.image, cfg.image_size(), &err))
        die(err);
    std::string library = find_library();

    set_or_unset("MTDSIM_IMAGE", s.image);
    set_or_unset("MTDSIM_PARTS", s.parts);
    set_or_unset("MTDSIM_ERASESIZE", s.erasesize);
    set_or_unset("MTDSIM_STRICT", s.strict);
    set_or_unset("MTDSIM_NODES", s.nodes);
    set_or_unset("MTDSIM_PROC", s.proc);
    set_or_unset("MTDSIM_FAULTS", s.faults);
    set_or_unset("MTDSIM_CUT", s.cut);
    set_or_unset("MTDSIM_LOG", s.log);
    std::string preload = library;
    if (const char *old = getenv("LD_PRELOAD"))
        if (*old)
            preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitized program wants its runtime first in the library list; ours
    // is in front of it, which is harmless.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    if (asan.find("verify_asan_link_order") == std::string::npos) {
        asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }

    execvp(argv[i], argv + i);
    fprintf(stderr, "mtdsim: cannot run '%s': %s\n", argv[i], strerror(errno));
    return 127;
}
