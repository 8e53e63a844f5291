#include "system.h"

#include "holders.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace standin {

bool write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

int moved_high(int fd) {
    if (fd < 0 || fd >= 10)
        return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    int saved = errno;
    close(fd);
    errno = saved;
    return high;
}

pid_t spawn(char *const *argv, char *const *envp, const child_setup &setup) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return -1;
    // exec's error comes back through the pipe; a successful exec closes it.
    tools::fd_holder err_reader(moved_high(ends[0]));
    tools::fd_holder err_writer(moved_high(ends[1]));
    if (!err_reader || !err_writer)
        return -1;
    const pid_t parent = getpid();
    // The child borrows this process's memory until it executes (vfork), so
    // that a process holding many mappings does not copy its page tables for
    // every child. It may therefore only make system calls, change nothing
    // but its own locals, and end in exec or _exit. No signal handler of this
    // process can run in it: they are none, or the mask blocks them until
    // the child sets its own right before exec.
    pid_t pid = vfork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int e = 0;
        if (prctl(PR_SET_PDEATHSIG, setup.pdeathsig) < 0)
            e = errno;
        if (getppid() != parent)
            _exit(127);
        if (setup.new_session)
            setsid();
        for (int fd = 0; fd < 4 && !e; fd++)
            if (setup.fds[fd] >= 0 && dup2(setup.fds[fd], fd) < 0)
                e = errno;
        if (!e && (sigaction(SIGPIPE, setup.sigpipe, nullptr) < 0 ||
                   sigaction(SIGCHLD, setup.sigchld, nullptr) < 0))
            e = errno;
        if (!e && sigprocmask(SIG_SETMASK, setup.mask, nullptr) < 0)
            e = errno;
        if (!e) {
            execvpe(argv[0], argv, envp);
            e = errno;
        }
        ssize_t ignored = write(err_writer.get(), &e, sizeof e);
        (void)ignored;
        _exit(e == ENOENT ? 127 : 126);
    }
    err_writer.reset();
    int e = 0;
    ssize_t n;
    do
        n = read(err_reader.get(), &e, sizeof e);
    while (n < 0 && errno == EINTR);
    if (n == sizeof e) {
        waitpid(pid, nullptr, 0);
        errno = e;
        return -1;
    }
    return pid;
}

} // namespace standin
