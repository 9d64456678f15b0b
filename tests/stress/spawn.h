// Runs programs as child processes and collects what they print, many at
// once, with fork/exec/poll only: no threads, no C++ library. Plain C
// library, so the same code serves the host and the target VM.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "case_table.h"

namespace support {

struct Child {
    pid_t pid = -1;
    int fd = -1;      // read end of the pipe that holds its stdout and stderr
    cases::Bytes out; // everything it printed, both streams in arrival order
    time_t deadline = 0;
    bool killed = false; // ran past its deadline
    int status = -1;     // exit status, or -1 when a signal ended it
    int signal = 0;
};

// Starts path with argv and the caller's environment (so a preload library
// and its settings carry over), stdin on /dev/null, stdout and stderr into
// one pipe. Clears c->out. A child that runs longer than timeout_s seconds
// is killed. False when the child could not be started.
bool child_start(Child *c, const char *path, char *const argv[], int timeout_s);

// Waits up to timeout_ms for output from the running children among
// list[0..n) (those with pid >= 0), appends it, and reaps every child whose
// pipe has closed: its pid becomes -1 and status/signal are set. Returns
// how many children finished in this call, or -1 when poll failed.
int children_poll(Child *const *list, int n, int timeout_ms);

// Kills a running child and reaps it; nothing when it is not running.
void child_stop(Child *c);

// Frees the output buffer.
void child_free(Child *c);

} // namespace support
