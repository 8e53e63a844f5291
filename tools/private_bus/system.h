// What the stand-in's parts and the tests' private bus share of the system:
// writing a buffer whole, and starting a child process with a known setup.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

namespace standin {

// Writes all `length` bytes to `fd`, across short writes and interruptions;
// false with errno set when that failed.
bool write_all(int fd, const char *data, size_t length);

// fd moved above the standard ones and fd 3, so that a child's dup2() onto
// 0..3 cannot overwrite it (as when this process was started with some of
// them closed); the old one is closed. -1 stays -1.
int moved_high(int fd);

// What a child does between fork and exec.
struct child_setup {
    const sigset_t *mask;
    const struct sigaction *sigpipe, *sigchld;
    int pdeathsig;
    bool new_session;
    int fds[4]; // each becomes fd 0..3 of the child; -1 keeps that fd as it is
};

// Forks and executes argv (found on PATH) with envp. Returns the child's pid,
// or -1 with errno set: the fork's error, or exec's when the program could not
// be executed (that child is reaped then).
pid_t spawn(char *const *argv, char *const *envp, const child_setup &setup);

} // namespace standin
