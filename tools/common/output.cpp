#include "output.h"

#include "diagnostics.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace tools {

namespace {

int stdout_error = 0; // the first errno of a failed write to standard output
bool stdout_closed = false;

} // namespace

bool flush_stdout() {
    if (stdout_closed)
        return stdout_error == 0;
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout))
        return true;
    if (stdout_error == 0)
        stdout_error = errno != 0 ? errno : EIO;
    return false;
}

bool write_stdout(const char *data, size_t size) {
    if (stdout_closed)
        return false;
    errno = 0;
    if (fwrite(data, 1, size, stdout) == size)
        return true;
    if (stdout_error == 0)
        stdout_error = errno != 0 ? errno : EIO;
    return false;
}

int finish_stdout(int status) {
    bool ok = flush_stdout();
    // As coreutils' close_stdout: a close can report what no write did (a
    // file system that writes late); a standard output closed from the start
    // is fine as long as nothing was written to it.
    errno = 0;
    if (fclose(stdout) != 0 && errno != EBADF && ok) {
        stdout_error = errno != 0 ? errno : EIO;
        ok = false;
    }
    stdout_closed = true;
    if (ok)
        return status;
    diagnostic("cannot write standard output: %s", strerror(stdout_error));
    return exit_output_failed;
}

void print_version() { printf("%s %s\n", program_name(), QUENDRA_VERSION); }

} // namespace tools
