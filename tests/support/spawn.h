// Runs programs as child processes and collects what they print, many at
// once, with fork/exec/poll only: no threads, no C++ library. Plain C
// library, so the same code serves the host and the target VM.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "bytes.h"

namespace support {

struct Child {
    pid_t pid = -1;
    int fd[2] = {-1, -1}; // read ends of the pipes: stdout (both streams when merged), stderr
    Bytes out;            // stdout; both streams in arrival order when merged
    Bytes err;            // stderr when not merged
    time_t deadline = 0;
    bool killed = false; // ran past its deadline
    int status = -1;     // exit status, or -1 when a signal ended it
    int signal = 0;
};

struct Launch {
    const char *path = nullptr; // the program; a name to look up when search is set
    char *const *argv = nullptr;
    char *const *envp = nullptr; // nullptr: the caller's environment
    bool search = false;         // look path up on the caller's PATH
    bool merge = true;           // stdout and stderr into one pipe, collected in out
    const char *in = nullptr;    // the file on stdin; nullptr: /dev/null
    int timeout_s = 60;          // killed when it runs longer
};

// Starts a child as how says, stdin on how.in or /dev/null. Clears c->out and c->err.
// False when the child could not be started; an exec that fails shows as
// exit status 127.
bool child_start(Child *c, const Launch &how);

// Waits up to timeout_ms for output from the running children among
// list[0..n) (those with pid >= 0), appends it, and reaps every child whose
// pipes have all closed: its pid becomes -1 and status/signal are set.
// Returns how many children finished in this call, or -1 when poll failed
// or memory ran out.
int children_poll(Child *const *list, int n, int timeout_ms);

// Collects a child's output until it has finished; false when
// children_poll failed (the child is then stopped).
bool child_wait(Child *c);

// Kills a running child and reaps it; nothing when it is not running.
void child_stop(Child *c);

// Frees the output buffers.
void child_free(Child *c);

} // namespace support
