/*
 * Runs children with their output on pipes and gathers it in a poll loop. child_start forks and
 * keeps the read ends and the deadline in the Child; children_poll appends output, kills late
 * children and reaps one when its streams have ended. child_wait repeats that for a single child.
 * A pid of -1 marks a child that is not running.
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

namespace {

void close_pipe(int p[2]) {
    for (int i = 0; i < 2; ++i)
        if (p[i] >= 0)
            close(p[i]);
}

// Only this child may hold the write ends: another child that inherits
// one would keep the pipe open after this one has gone.
bool cloexec_pipe(int p[2]) {
    if (pipe(p) != 0) {
        p[0] = p[1] = -1;
        return false;
    }
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    fcntl(p[1], F_SETFD, FD_CLOEXEC);
    return true;
}

// Blocks until the child has exited, retrying when a signal interrupts the wait.
void reap(Child *c) {
    int ws = 0;
    while (waitpid(c->pid, &ws, 0) < 0 && errno == EINTR) {
    }
    c->status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    c->signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    c->pid = -1;
}

} // namespace

bool child_start(Child *c, const Launch &how) {
    c->out.len = 0;
    c->err.len = 0;
    c->killed = false;
    c->status = -1;
    c->signal = 0;
    int po[2] = {-1, -1}, pe[2] = {-1, -1};
    // When merging, pe stays at -1, so fd[1] counts as closed from the start.
    if (!cloexec_pipe(po) || (!how.merge && !cloexec_pipe(pe))) {
        close_pipe(po);
        close_pipe(pe);
        return false;
    }
    char *const *envp = how.envp ? how.envp : environ;
    const pid_t pid = fork();
    if (pid < 0) {
        close_pipe(po);
        close_pipe(pe);
        return false;
    }
    if (pid == 0) {
        const int null = open(how.in ? how.in : "/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        // The copies made by dup2 do not inherit close-on-exec, so 1 and 2 survive the exec while
        // the original pipe ends close.
        dup2(po[1], 1);
        dup2(how.merge ? po[1] : pe[1], 2);
        if (how.search)
            execvpe(how.path, how.argv, envp);
        else
            execve(how.path, how.argv, envp);
        // Unlike exit, this does not flush stdio buffers copied from the parent, which would print
        // their contents twice.
        _exit(127);
    }
    // While the parent held a write end, its reads would never see end of file.
    close(po[1]);
    if (pe[1] >= 0)
        close(pe[1]);
    c->pid = pid;
    c->fd[0] = po[0];
    c->fd[1] = pe[0];
    c->deadline = time(nullptr) + how.timeout_s;
    return true;
}

int children_poll(Child *const *list, int n, int timeout_ms) {
    constexpr int max_fds = 128;
    pollfd fds[max_fds];
    int owner[max_fds], stream[max_fds];
    int nfds = 0;
    const time_t now = time(nullptr);
    for (int i = 0; i < n && nfds + 2 <= max_fds; ++i) {
        Child *c = list[i];
        if (c->pid < 0)
            continue;
        // The clock counts whole seconds, so a timeout of 1 strikes between one and two seconds
        // after the start. Reaping waits until the pipes close.
        if (!c->killed && now > c->deadline) {
            kill(c->pid, SIGKILL);
            c->killed = true;
        }
        for (int s = 0; s < 2; ++s) {
            if (c->fd[s] < 0)
                continue;
            fds[nfds].fd = c->fd[s];
            fds[nfds].events = POLLIN;
            fds[nfds].revents = 0;
            owner[nfds] = i;
            stream[nfds++] = s;
        }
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
        int &fd = c->fd[stream[k]];
        uint8_t buf[16384];
        // One read per ready stream, so a busy child cannot hold up the others. After a hangup,
        // data may remain, so the stream ends only when read returns no bytes.
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
            if (!bytes_append(stream[k] ? c->err : c->out, buf, static_cast<size_t>(got)))
                return -1;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // End of this stream; once both are closed the child has normally
        // exited.
        close(fd);
        fd = -1;
        if (c->fd[0] < 0 && c->fd[1] < 0) {
            reap(c);
            ++finished;
        }
    }
    return finished;
}

bool child_wait(Child *c) {
    Child *one = c;
    while (c->pid >= 0)
        if (children_poll(&one, 1, 1000) < 0) {
            child_stop(c);
            return false;
        }
    return true;
}

void child_stop(Child *c) {
    if (c->pid < 0)
        return;
    kill(c->pid, SIGKILL);
    for (int &fd : c->fd)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    reap(c);
    // The child may have exited just before the kill; it is reported as killed either way.
    c->status = -1;
    c->signal = SIGKILL;
    c->killed = true;
}

void child_free(Child *c) {
    free(c->out.data);
    free(c->err.data);
    c->out = Bytes();
    c->err = Bytes();
}

} // namespace support
