/*
 * Runs the tool under test as a child process against a flash image held in an ordinary file, and
 * collects what it did. A sandbox supplies a fresh directory; the runner puts the image there,
 * builds the environment and argument list, starts the child with the simulation library
 * preloaded, and then reads back output, exit state, image and operation log. Image and log live
 * in the sandbox, so it must outlive the run, and a second run in it can start from the image the
 * first one left. The remaining functions turn bytes and image differences into readable failure
 * messages.
 */
#include "run_tool.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "escape.h"
#include "spawn.h"

extern char **environ;

namespace hosttest {

namespace {

// Goes one level deep: entries are unlinked, not descended into, so a subdirectory would stay and
// make the final rmdir fail silently.
void remove_tree(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

// A file that can't be opened reads as an empty vector, the same as an empty file.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
}

// Splits on whitespace only, so quotes in the variable don't group words. Unset or blank means no
// wrapper.
std::vector<std::string> wrapper_words() {
    std::vector<std::string> words;
    std::istringstream in(getenv("MTDTEXT_TEST_WRAPPER") ? getenv("MTDTEXT_TEST_WRAPPER") : "");
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

} // namespace

Sandbox::Sandbox() {
    std::string tmpl = std::string(TEST_TMPDIR) + "/run-XXXXXX";
    mkdir(TEST_TMPDIR, 0755);
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy. If it fails,
    // dir_ stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        dir_ = buf.data();
}

Sandbox::~Sandbox() {
    if (!dir_.empty())
        remove_tree(dir_);
}

Run run_tool(const Sandbox &box, const Setup &setup, bool keep_image) {
    Run run;
    const std::string img = box.path("flash.img");
    const std::string log = box.path("ops.log");
    if (!keep_image)
        write_file(img, setup.image);
    // The log is dropped even when the image is kept, so run.log can't pick up lines from an
    // earlier run in this sandbox.
    unlink(log.c_str());

    const char *program = setup.program ? setup.program : MTDTEXT_BIN;
    std::vector<std::string> wrapper = wrapper_words();
    std::string path_dirs = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    if (!wrapper.empty() && setup.argv0 != program) {
        // A bare argv0 reaches the wrapper through a link in the sandbox
        // found on PATH; anything else can not be reproduced.
        const std::string link = box.path(setup.argv0.c_str());
        if (!setup.argv0.empty() && setup.argv0.find('/') == std::string::npos &&
            (unlink(link.c_str()), symlink(program, link.c_str()) == 0))
            path_dirs = box.dir() + ":" + path_dirs;
        else
            wrapper.clear();
    }
    run.wrapped = !wrapper.empty();

    std::vector<std::string> env_strings;
    // Inherited settings that are set again below are left out, so the child doesn't see two
    // values for one name. PATH is replaced only for a wrapped run.
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "MTDSIM_", 7) && strncmp(*e, "LD_PRELOAD=", 11) &&
            strncmp(*e, "ASAN_OPTIONS=", 13) && !(run.wrapped && !strncmp(*e, "PATH=", 5)))
            env_strings.push_back(*e);
    if (run.wrapped)
        env_strings.push_back("PATH=" + path_dirs);
    env_strings.push_back("LD_PRELOAD=" MTDSIM_LIB);
    // A sanitized tool must accept the stand-in ahead of its runtime.
    env_strings.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1");
    env_strings.push_back("MTDSIM_IMAGE=" + img);
    env_strings.push_back("MTDSIM_PARTS=" + setup.parts);
    env_strings.push_back("MTDSIM_ERASESIZE=" + setup.erasesize);
    env_strings.push_back("MTDSIM_LOG=" + log);
    for (const auto &kv : setup.env)
        env_strings.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp;
    // These pointers go into the strings themselves, so env_strings must not grow or change from
    // here until the child has started.
    for (auto &s : env_strings)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings = wrapper;
    arg_strings.push_back(setup.argv0);
    arg_strings.insert(arg_strings.end(), setup.args.begin(), setup.args.end());
    // Descriptors closed at the start: bash closes them and runs the
    // program (or the wrapper, looked up on PATH) with its own argv[0].
    bool search = run.wrapped;
    if (!setup.closed_fds.empty()) {
        std::string script = "p=$1; shift; exec -a \"$0\" \"$p\" \"$@\"";
        for (int fd : setup.closed_fds)
            script += " " + std::to_string(fd) + (fd ? ">&-" : "<&-");
        // For argv0 "t", program "/p" and argument "-r", the list becomes /bin/bash -c script t /p
        // -r. Bash takes t as $0 and /p as $1; the script shifts /p away and runs it under the
        // name t with -r. In a wrapped run the wrapper's first word fills both places.
        arg_strings.insert(arg_strings.begin() + 1, run.wrapped ? arg_strings[0] : program);
        arg_strings.insert(arg_strings.begin(), {"/bin/bash", "-c", script});
        program = "/bin/bash";
        search = false;
    }
    std::vector<char *> argv;
    for (auto &s : arg_strings)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);

    support::Launch how;
    how.path = search ? argv[0] : program;
    how.argv = argv.data();
    how.envp = envp.data();
    how.search = search;
    how.merge = false;
    how.timeout_s = 60;
    support::Child child;
    if (!support::child_start(&child, how))
        return run;
    support::child_wait(&child);
    // Output is copied out before child_free releases the buffers.
    run.out.assign(reinterpret_cast<const char *>(child.out.data), child.out.len);
    run.err.assign(reinterpret_cast<const char *>(child.err.data), child.err.len);
    run.status = child.status;
    run.signal = child.signal;
    support::child_free(&child);
    run.image = read_file(img);
    std::ifstream lf(log);
    for (std::string line; std::getline(lf, line);)
        run.log.push_back(line);
    return run;
}

std::string escape(const uint8_t *data, size_t len) {
    // Four characters at most for each byte, and room for the end.
    std::vector<char> out(len * 4 + 5);
    support::escape_into(out.data(), out.size(), data, len);
    return out.data();
}

std::string escape(const std::string &bytes) {
    return escape(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Returns an empty string for equal images. Otherwise the first differing index is turned into a
// partition and an offset in it: with two parts of 64 bytes, index 70 is offset 6 of the second.
// Past the last part the name stays "?" and the offset counts from that part's end.
std::string image_diff(const std::vector<uint8_t> &want, const std::vector<uint8_t> &got,
                       const std::vector<std::pair<std::string, uint32_t>> &parts) {
    if (want == got)
        return "";
    std::ostringstream s;
    if (want.size() != got.size())
        s << "image is " << got.size() << " bytes, want " << want.size() << "; ";
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i])
        ++i;
    uint32_t base = 0;
    std::string where = "?";
    for (const auto &p : parts) {
        if (i < base + p.second) {
            where = p.first;
            break;
        }
        base += p.second;
    }
    // Limits the excerpt to bytes both images have. If one is 90 bytes and matches the start of a
    // longer one, n is 0 and both excerpts are empty; the size message then tells the difference.
    const size_t n = std::min<size_t>(16, std::min(want.size(), got.size()) -
                                              std::min(i, std::min(want.size(), got.size())));
    s << "first difference in " << where << " at offset " << (i - base) << ": got \""
      << escape(got.data() + std::min(i, got.size()), n) << "\" want \""
      << escape(want.data() + std::min(i, want.size()), n) << "\"";
    return s.str();
}

} // namespace hosttest
