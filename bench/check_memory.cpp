// What checking a large JSON text holds in memory, and how long it takes:
// quendra-call's request check (in this process, and quendra-call as a whole
// process reading the text from a file), Jansson's json_loadb, which it
// replaced, and the library's reply check, which parses with Jansson.
//
//   quendra-bench-check-memory --mode stream|jansson|library|call --shape zeros|objects|string
//                              --mib N [--program QUENDRA_CALL]
//
// prints one line: result mode=M shape=S size=BYTES seconds=S peak_kib=K held_kib=K
// peak_kib is the process's peak resident memory while checking (the text
// included); held_kib is that peak less what was resident before the check.
// For "call", the peak is quendra-call's (wait4), which reads the text,
// checks it and then fails to connect to a bus that is not there, and
// held_kib that peak less quendra-call's with the request []: the text's
// copy, and whatever the check holds.
#include "dbus_string.h"
#include "json_check.h"

#include <jansson.h>
#include <quendra.h>

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "quendra-bench-check-memory: %s\n", what);
    exit(1);
}

// A value of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        fail("cannot read /proc/self/status");
    char line[256];
    long value = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':')
            value = strtol(line + n + 1, nullptr, 10);
    fclose(f);
    return value;
}

// Starts the peak anew at what is resident now.
void reset_peak() {
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0 || write(fd, "5", 1) != 1)
        fail("cannot reset the peak resident memory (/proc/self/clear_refs)");
    close(fd);
}

// A valid JSON text of exactly `size` bytes (at least 32): an array of 0s,
// of empty objects, or one string; as a reply, that array is the member "p"
// of an object that reports success.
char *make_text(const char *shape, size_t size, bool reply) {
    char *text = static_cast<char *>(malloc(size + 1));
    if (!text)
        fail("out of memory for the text");
    const char *head = reply ? "{\"status\":\"ok\",\"p\":" : "";
    const char *tail = reply ? "}" : "";
    size_t first = strlen(head), end = size - strlen(tail); // the array is [first, end)
    memcpy(text, head, first);
    memcpy(text + end, tail, size - end);
    if (strcmp(shape, "string") == 0) {
        memset(text + first, 'x', end - first);
        memcpy(text + first, "[\"", 2);
        memcpy(text + end - 2, "\"]", 2);
    } else {
        const char *item = strcmp(shape, "zeros") == 0 ? "0," : strcmp(shape, "objects") == 0 ? "{},"
                                                                                              : nullptr;
        if (!item)
            fail("--shape is zeros, objects or string");
        size_t n = strlen(item);
        size_t at = first;
        text[at++] = '[';
        for (; at + n + 1 <= end; at += n)
            memcpy(text + at, item, n);
        at--; // the last comma
        while (at < end - 1) // pad to the exact size
            text[at++] = ' ';
        text[end - 1] = ']';
    }
    text[size] = '\0';
    return text;
}

// Writes the text make_text(shape, size, false) makes to `fd`, a piece at a
// time: quendra-call's peak then holds no copy of it from this process (a
// child's peak counts what it shared with its parent before exec).
void write_text(int fd, const char *shape, size_t size) {
    bool string = strcmp(shape, "string") == 0;
    const char *item = string ? "x" : strcmp(shape, "zeros") == 0 ? "0," : "{},";
    const char *open_text = string ? "[\"" : "[", *close_text = string ? "\"]" : "]";
    size_t n = strlen(item), body = size - strlen(open_text) - strlen(close_text);
    size_t copies = body / n;
    char piece[65536];
    size_t per_piece = sizeof piece / n;
    for (size_t i = 0; i < per_piece; i++)
        memcpy(piece + i * n, item, n);
    auto put = [&](const char *bytes, size_t length) {
        for (size_t done = 0; done < length;) {
            ssize_t w = write(fd, bytes + done, length - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                fail("cannot write the text");
            done += w;
        }
    };
    put(open_text, strlen(open_text));
    for (size_t left = copies; left > 0;) {
        size_t k = left < per_piece ? left : per_piece;
        left -= k;
        if (left == 0 && !string)
            piece[k * n - 1] = ' '; // no comma after the last item
        put(piece, k * n);
    }
    for (size_t pad = body - copies * n; pad > 0; pad--)
        put(" ", 1);
    put(close_text, strlen(close_text));
}

// quendra-call reading a file of the text on its standard input; returns its
// peak resident memory in KiB.
long run_call(const char *program, const char *shape, size_t size, int *ret_status) {
    int fd = memfd_create("request", 0);
    if (fd < 0)
        fail("memfd_create failed");
    write_text(fd, shape, size);
    lseek(fd, 0, SEEK_SET);
    pid_t pid = fork();
    if (pid < 0)
        fail("fork failed");
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(fd, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(program, program, "--address", "unix:path=/nonexistent/quendra-bench", "device-info.patch",
              "-", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fd);
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        fail("wait4 failed");
    *ret_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char **argv) {
    const char *mode = nullptr, *shape = nullptr, *program = nullptr;
    double mib = 0;
    static const struct option options[] = {
        {"mode", required_argument, nullptr, 'm'},  {"shape", required_argument, nullptr, 's'},
        {"mib", required_argument, nullptr, 'n'},   {"program", required_argument, nullptr, 'p'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (c) {
        case 'm':
            mode = optarg;
            break;
        case 's':
            shape = optarg;
            break;
        case 'n':
            mib = strtod(optarg, nullptr);
            break;
        case 'p':
            program = optarg;
            break;
        default:
            return 64;
        }
    }
    if (!mode || !shape || mib < 0.0001 || optind != argc) {
        fprintf(stderr, "usage: quendra-bench-check-memory --mode stream|jansson|library|call "
                        "--shape zeros|objects|string --mib N [--program QUENDRA_CALL]\n");
        return 64;
    }
    size_t size = static_cast<size_t>(mib * 1024 * 1024);
    if (strcmp(mode, "call") == 0) {
        if (!program)
            fail("--mode call needs --program");
        int status;
        long alone = run_call(program, "objects", 2, &status); // the request []
        double start = now();
        long peak = run_call(program, shape, size, &status);
        double seconds = now() - start;
        // The address has no bus: status 69 (no bus) shows the request passed the check.
        if (status != 69)
            fail("quendra-call did not accept the request and then fail to connect");
        printf("result mode=%s shape=%s size=%zu seconds=%.6f peak_kib=%ld held_kib=%ld\n", mode, shape,
               size, seconds, peak, peak - alone);
        return 0;
    }
    char *text = make_text(shape, size, strcmp(mode, "library") == 0);

    reset_peak();
    long before = status_kib("VmRSS");
    bool ok;
    double start = now();
    if (strcmp(mode, "stream") == 0) {
        tools::json_fault fault;
        ok = tools::find_unsendable(text, size).kind == tools::string_fault::none &&
             tools::check_json(text, size, &fault);
    } else if (strcmp(mode, "jansson") == 0) {
        json_error_t error;
        json_t *doc = json_loadb(text, size, 0, &error);
        ok = doc != nullptr;
        json_decref(doc);
    } else if (strcmp(mode, "library") == 0) {
        ok = quendra_dbus_check_call_successful(text, nullptr);
    } else {
        fail("--mode is stream, jansson, library or call");
    }
    double seconds = now() - start;
    long peak = status_kib("VmHWM");
    if (!ok)
        fail("the check did not parse the text");
    printf("result mode=%s shape=%s size=%zu seconds=%.6f peak_kib=%ld held_kib=%ld\n", mode, shape, size,
           seconds, peak, peak - before);
    free(text);
    return 0;
}
