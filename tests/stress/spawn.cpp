/*
 * Forks programs with stdout and stderr joined in one pipe and gathers their output in the
 * caller's own thread. After child_start the caller repeats children_poll, which reads, kills late
 * children and reaps. End of file on the pipe marks a child as finished, and pid -1 then tells the
 * other calls that nothing is running. The output buffer outlives the run until child_free.
 */
#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace support {

bool child_start(Child *c, const char *path, char *const argv[], int timeout_s) {
    c->out.len = 0;
    c->killed = false;
    c->status = -1;
    c->signal = 0;
    int p[2];
    if (pipe(p) != 0)
        return false;
    // Only this child may hold the write end: another child that inherits
    // it would keep the pipe open after this one has gone.
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    fcntl(p[1], F_SETFD, FD_CLOEXEC);
    const pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return false;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        // dup2 copies lack the close-on-exec flag, so these two survive execve while p[0] and p[1]
        // close.
        dup2(p[1], 1);
        dup2(p[1], 2);
        execve(path, argv, environ);
        // A failed execve shows up as exit status 127, not as a false return; _exit leaves the
        // stdio buffers copied from the parent unflushed.
        _exit(127);
    }
    // While the parent held this write end, read could never report end of file.
    close(p[1]);
    c->pid = pid;
    c->fd = p[0];
    c->deadline = time(nullptr) + timeout_s;
    return true;
}

int children_poll(Child *const *list, int n, int timeout_ms) {
    pollfd fds[64];
    int owner[64];
    int nfds = 0;
    const time_t now = time(nullptr);
    for (int i = 0; i < n && nfds < 64; ++i) {
        Child *c = list[i];
        if (c->pid < 0)
            continue;
        // With a deadline of 105 the kill comes at 106 or later; reaping still waits for the pipe
        // to close.
        if (!c->killed && now > c->deadline) {
            kill(c->pid, SIGKILL);
            c->killed = true;
        }
        fds[nfds].fd = c->fd;
        fds[nfds].events = POLLIN;
        fds[nfds].revents = 0;
        owner[nfds++] = i;
    }
    if (nfds == 0)
        return 0;
    const int ready = poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    int finished = 0;
    for (int k = 0; k < nfds; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        Child *c = list[owner[k]];
        uint8_t buf[4096];
        // One read per child and call: 10000 bytes take at least three.
        const ssize_t got = read(c->fd, buf, sizeof buf);
        if (got > 0) {
            if (!cases::bytes_append(c->out, buf, static_cast<size_t>(got)))
                return -1;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // End of output: the child has closed both streams, normally by
        // exiting.
        close(c->fd);
        c->fd = -1;
        int ws = 0;
        while (waitpid(c->pid, &ws, 0) < 0 && errno == EINTR) {
        }
        c->status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        c->signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
        c->pid = -1;
        ++finished;
    }
    return finished;
}

void child_stop(Child *c) {
    if (c->pid < 0)
        return;
    kill(c->pid, SIGKILL);
    close(c->fd);
    c->fd = -1;
    int ws = 0;
    while (waitpid(c->pid, &ws, 0) < 0 && errno == EINTR) {
    }
    c->status = -1;
    c->signal = SIGKILL;
    c->killed = true;
    c->pid = -1;
}

void child_free(Child *c) {
    free(c->out.data);
    // Resetting the pointer makes a second child_free harmless.
    c->out = cases::Bytes();
}

} // namespace support
