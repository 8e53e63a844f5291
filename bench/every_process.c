/* Runs a command and waits for every process it starts, its orphans too, so
 * that the CPU time of all of them reaches whoever measures this process
 * (hyperfine reads its children's resource usage). A process that is left to
 * end on its own after its parent has gone, as dbus-run-session leaves its bus
 * daemon, is otherwise counted by nobody.
 * Usage: quendra-bench-every-process COMMAND [ARG...]; exits with COMMAND's
 * status, 128 + N when signal N ended it. */
#include <errno.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: quendra-bench-every-process COMMAND [ARG...]\n");
        return 64;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) {
        perror("quendra-bench-every-process: cannot become the reaper of the command's processes");
        return 1;
    }
    pid_t command = fork();
    if (command < 0) {
        perror("quendra-bench-every-process: fork");
        return 1;
    }
    if (command == 0) {
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    for (;;) {
        int s;
        pid_t pid = wait(&s);
        if (pid == command)
            status = s;
        else if (pid < 0 && errno != EINTR)
            break; /* ECHILD: none is left */
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
