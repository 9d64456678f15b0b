#include "run_tool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char **environ;

namespace hosttest {

namespace {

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

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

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
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "MTDSIM_", 7) && strncmp(*e, "LD_PRELOAD=", 11) && strncmp(*e, "ASAN_OPTIONS=", 13) &&
            !(run.wrapped && !strncmp(*e, "PATH=", 5)))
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
    for (auto &s : env_strings)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings = wrapper;
    arg_strings.push_back(setup.argv0);
    arg_strings.insert(arg_strings.end(), setup.args.begin(), setup.args.end());
    std::vector<char *> argv;
    for (auto &s : arg_strings)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);

    int err_pipe[2], out_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC))
        return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (run.wrapped)
            execvpe(argv[0], argv.data(), envp.data());
        else
            execve(program, argv.data(), envp.data());
        _exit(127);
    }
    close(err_pipe[1]);
    close(out_pipe[1]);
    pollfd fds[2] = {{err_pipe[0], POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.err, &run.out};
    int open_fds = 2;
    const time_t deadline = time(nullptr) + 60;
    bool killed = false;
    while (open_fds > 0) {
        const int ready = poll(fds, 2, 1000);
        if (time(nullptr) > deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (ready <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus))
        run.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        run.signal = WTERMSIG(wstatus);
    run.image = read_file(img);
    std::ifstream lf(log);
    for (std::string line; std::getline(lf, line);)
        run.log.push_back(line);
    return run;
}

std::string escape(const uint8_t *data, size_t len) {
    std::string out;
    char tmp[8];
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = data[i];
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                snprintf(tmp, sizeof tmp, "\\x%02x", c);
                out += tmp;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string escape(const std::string &bytes) {
    return escape(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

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
    const size_t n = std::min<size_t>(16, std::min(want.size(), got.size()) - std::min(i, std::min(want.size(), got.size())));
    s << "first difference in " << where << " at offset " << (i - base) << ": got \""
      << escape(got.data() + std::min(i, got.size()), n) << "\" want \""
      << escape(want.data() + std::min(i, want.size()), n) << "\"";
    return s.str();
}

} // namespace hosttest
