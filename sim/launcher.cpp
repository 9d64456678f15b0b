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
#include "image.h"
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

// The options in short; doc/mtdsim.md describes each one.
const char kHelp[] =
    "usage: mtdsim --flash IMG --parts TABLE [options] -- COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND on stand-in MTD flash kept in the image file IMG.\n"
    "\n"
    "  --flash IMG             flash image (created or padded with 0xFF)\n"
    "  --parts TABLE           name:size[:ro],... from offset 0\n"
    "  --type TYPE             chip type: nor (default), ram, nand, nor-ecc, fram,\n"
    "                          nand-mlc\n"
    "  --erase-size SIZE       erase block size, a power of two (default 64k)\n"
    "  --page-size SIZE        nand page size (default 2k), nor-ecc ECC unit (16)\n"
    "  --oob-size SIZE         nand OOB size (default 64)\n"
    "  --bad-blocks B[,B...]   nand bad erase blocks, counted from the image start\n"
    "  --ecc-failed P[,P...]   nand pages that read back uncorrectable\n"
    "  --ecc-corrected P[,...] nand pages that read back corrected\n"
    "  --protect B[,B...]      write-protected erase blocks\n"
    "  --strict                nor: a write that sets a 0 bit to 1 fails with EIO\n"
    "  --nodes dev|sub|both    /dev/mtdN, /dev/mtd/N or both (default dev)\n"
    "  --no-proc               /proc/mtd does not exist\n"
    "  --proc-file PATH        /proc/mtd serves the bytes of PATH\n"
    "  --no-sysfs              /sys/class/mtd/mtdN/dev does not exist\n"
    "  --fault OP#N=WHAT       the N-th OP fails (ERR, short:K, erasesize:K, ignore)\n"
    "  --cut N:before|after    power cut at the N-th logged operation\n"
    "  --cut N:partial:K       power cut inside the N-th operation, a write, after\n"
    "                          its first K bytes\n"
    "  --log PATH              append one line per operation to PATH\n"
    "  --help                  this text\n"
    "\n"
    "See doc/mtdsim.md. Example:\n"
    "  mtdsim --flash dev.img --parts 'u-boot:256k,dev_info:64k,rootfs:640k' \\\n"
    "         --erase-size 64k -- mtdtext -w \"serial=42\"\n";

// Exits with 2 for trouble in the launcher itself, which keeps it apart from the 127 that main
// returns when the command can not be run.
[[noreturn]] void die(const std::string &msg) {
    fprintf(stderr, "mtdsim: %s\n", msg.c_str());
    exit(2);
}

// Joins only and does not tidy: "../dev.img" in /work/a becomes "/work/a/../dev.img". An empty
// path stays empty instead of turning into the current directory.
std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        die(std::string("cannot get the current directory: ") + strerror(errno));
    return std::string(cwd) + "/" + path;
}

// "/usr/bin/mtdsim" gives "/usr/bin" and a bare name gives ".". A file directly under the root
// gives "", which still works for callers that append "/name".
std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// On false, errno is the one access() set; the callers put it in their messages, so nothing may
// run in between.
bool readable(const std::string &path) {
    return access(path.c_str(), R_OK) == 0;
}

// The preload library sits next to the launcher in the build tree, or in
// ../lib next to an installed bin/.
std::string find_library() {
    if (const char *lib = getenv("MTDSIM_LIBRARY")) {
        if (!readable(lib))
            die(std::string("MTDSIM_LIBRARY '") + lib + "': " + strerror(errno));
        // A relative path in LD_PRELOAD would be looked up again from whatever directory each
        // later program starts in.
        return absolute(lib);
    }
    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte of the buffer is held back for the '\0' stored
    // below.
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

// Null has to remove the variable, not just skip it: a value inherited from an outer mtdsim run
// would otherwise apply to this command too.
void set_or_unset(const char *name, const char *value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

} // namespace

int main(int argc, char **argv) {
    using mtdsim::kPlainSettingCount;
    using mtdsim::kPlainSettings;
    std::string flash, parts, proc_file, log;
    bool have_flash = false, have_parts = false, strict = false, no_proc = false;
    bool no_sysfs = false;
    std::vector<std::string> plain(kPlainSettingCount);

    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // A lone "-" is too short to be an option, so it counts as the command, as does the first
        // word without a dash.
        if (arg.size() < 2 || arg[0] != '-')
            break; // the command
        std::string name = arg, value;
        bool inline_value = false;
        // Only the first '=' splits, so values may hold more of them: "--fault=read#2=EIO" gives
        // the name "--fault" and the value "read#2=EIO".
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        // Taking the next argument moves the loop's own i, so the value is not parsed again as an
        // option. It is taken even when it starts with a dash.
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
        size_t k = 0;
        // Ends with k == kPlainSettingCount when the table has no such option; the names handled
        // by hand come after that.
        while (k < kPlainSettingCount && name != std::string("--") + kPlainSettings[k].option)
            ++k;
        if (k < kPlainSettingCount) {
            std::string v = take();
            // Repeated list options add up: 3 and then 7 gives "3,7". For the others the last
            // value wins.
            if (kPlainSettings[k].list && !plain[k].empty())
                plain[k] += "," + v;
            else
                plain[k] = v;
        } else if (name == "--help" || name == "-h") {
            fputs(kHelp, stdout);
            return 0;
        } else if (name == "--flash") {
            flash = take();
            have_flash = true;
        } else if (name == "--parts") {
            parts = take();
            have_parts = true;
        } else if (name == "--strict") {
            no_value();
            strict = true;
        } else if (name == "--no-proc") {
            no_value();
            no_proc = true;
        } else if (name == "--no-sysfs") {
            no_value();
            no_sysfs = true;
        } else if (name == "--proc-file") {
            proc_file = take();
            if (proc_file.empty())
                die("--proc-file needs a file name");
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
    // Stays empty when neither option is given, and then MTDSIM_PROC is unset. Otherwise it is
    // "none" or "file:" and an absolute path.
    std::string proc;
    if (no_proc)
        proc = "none";
    if (!proc_file.empty()) {
        proc_file = absolute(proc_file);
        if (!readable(proc_file))
            die("cannot read proc file '" + proc_file + "': " + strerror(errno));
        proc = "file:" + proc_file;
    }

    mtdsim::Settings s;
    // The fields borrow the strings' buffers, so flash, parts, proc, log and plain must stay
    // unchanged until the environment is set below. Null stands for "not given".
    s.image = flash.c_str();
    s.parts = parts.c_str();
    s.strict = strict ? "1" : nullptr;
    s.proc = proc.empty() ? nullptr : proc.c_str();
    s.log = log.empty() ? nullptr : log.c_str();
    s.sysfs = no_sysfs ? "none" : nullptr;
    // Each table row names its Settings member through a pointer to member, so a new plain option
    // needs no code here.
    for (size_t k = 0; k < kPlainSettingCount; ++k)
        s.*kPlainSettings[k].field = plain[k].empty() ? nullptr : plain[k].c_str();

    mtdsim::Config cfg;
    std::string err;
    if (!mtdsim::build_config(s, &cfg, &err))
        die(err);
    if (!mtdsim::image_prepare(cfg.image, cfg.image_size(), &err))
        die(err);
    std::string library = find_library();

    set_or_unset("MTDSIM_IMAGE", s.image);
    set_or_unset("MTDSIM_PARTS", s.parts);
    set_or_unset("MTDSIM_STRICT", s.strict);
    set_or_unset("MTDSIM_PROC", s.proc);
    set_or_unset("MTDSIM_LOG", s.log);
    set_or_unset("MTDSIM_SYSFS", s.sysfs);
    for (size_t k = 0; k < kPlainSettingCount; ++k)
        set_or_unset(kPlainSettings[k].env, s.*kPlainSettings[k].field);
    // Our library goes before any that were preloaded already, as in
    // "/b/libmtdsim.so:/x/other.so", so its symbols are found first.
    std::string preload = library;
    if (const char *old = getenv("LD_PRELOAD"))
        if (*old)
            preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitized program wants its runtime first in the library list; ours
    // is in front of it, which is harmless.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    // A choice the user has already made is kept. Otherwise "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    if (asan.find("verify_asan_link_order") == std::string::npos) {
        asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }

    // argv ends with a null pointer, so its tail serves as the command's argument list. execvp
    // returns only on failure, and 127 is the shell's status for a command that was not found.
    execvp(argv[i], argv + i);
    fprintf(stderr, "mtdsim: cannot run '%s': %s\n", argv[i], strerror(errno));
    return 127;
}
