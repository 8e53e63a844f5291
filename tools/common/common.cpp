#include "common.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace tools {

namespace {

const char *program_name = "?";
const char *diagnostic_prefix = "";
int stdout_error = 0; // the first errno of a failed write to standard output
bool stdout_closed = false;

// The code point of the valid UTF-8 sequence at `p` (of `left` bytes) and its
// length in *ret_length; -1 where there is none: a stray byte, a sequence cut
// short, an overlong form, a surrogate or a value past U+10FFFF.
int32_t decode_utf8(const unsigned char *p, size_t left, size_t *ret_length) {
    size_t length;
    int32_t c, min;
    if (p[0] < 0x80) {
        *ret_length = 1;
        return p[0];
    } else if ((p[0] & 0xe0) == 0xc0) {
        length = 2, c = p[0] & 0x1f, min = 0x80;
    } else if ((p[0] & 0xf0) == 0xe0) {
        length = 3, c = p[0] & 0x0f, min = 0x800;
    } else if ((p[0] & 0xf8) == 0xf0) {
        length = 4, c = p[0] & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    if (length > left)
        return -1;
    for (size_t i = 1; i < length; i++) {
        if ((p[i] & 0xc0) != 0x80)
            return -1;
        c = (c << 6) | (p[i] & 0x3f);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return -1;
    *ret_length = length;
    return c;
}

bool steers_terminal(int32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool is_name_element(const char *p, size_t length) {
    if (length == 0 || (*p >= '0' && *p <= '9'))
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = p[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

#if QUENDRA_HAVE_CALL_TIMEOUT
uint64_t now_usec() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// Processes the connection until the bus has answered Hello, for at most
// `timeout_usec`: sd-bus alone waits 90 s for a peer that never answers.
int wait_until_ready(sd_bus *bus, uint64_t timeout_usec) {
    const uint64_t deadline = now_usec() + timeout_usec;
    for (;;) {
        int r = sd_bus_is_ready(bus);
        if (r != 0)
            return r < 0 ? r : 0;
        r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return r;
        if (r > 0)
            continue;
        uint64_t now = now_usec();
        if (now >= deadline)
            return -ETIMEDOUT;
        r = sd_bus_wait(bus, deadline - now);
        if (r < 0)
            return r;
    }
}
#endif

void vdiagnostic(const char *format, va_list args) {
    flush_stdout();
    char *text = nullptr;
    int length = vasprintf(&text, format, args);
    if (length < 0) {
        fprintf(stderr, "%s: (out of memory for a message)\n", program_name);
        return;
    }
    size_t end = make_terminal_safe(text, static_cast<size_t>(length));
    while (end > 0 && text[end - 1] == ' ')
        end--;
    fprintf(stderr, "%s: %s%.*s\n", program_name, diagnostic_prefix, static_cast<int>(end), text);
    free(text);
}

} // namespace

void init(const char *program) {
    program_name = program;
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDONLY); // takes the lowest free number: fd
}

size_t make_terminal_safe(char *text, size_t length) {
    auto *p = reinterpret_cast<unsigned char *>(text);
    size_t out = 0;
    for (size_t i = 0; i < length;) {
        size_t n = 1;
        int32_t c = decode_utf8(p + i, length - i, &n);
        if (c < 0) {
            p[out++] = '?';
        } else if (steers_terminal(c)) {
            p[out++] = ' ';
        } else {
            memmove(p + out, p + i, n);
            out += n;
        }
        i += n;
    }
    return out;
}

bool is_interface_name(const char *name) {
    if (strlen(name) > 255 || !strchr(name, '.'))
        return false;
    for (const char *p = name;;) {
        size_t length = strcspn(p, ".");
        if (!is_name_element(p, length))
            return false;
        if (!p[length])
            return true;
        p += length + 1;
    }
}

bool is_member_name(const char *name) {
    size_t length = strlen(name);
    return length <= 255 && is_name_element(name, length);
}

void set_diagnostic_prefix(const char *prefix) { diagnostic_prefix = prefix ? prefix : ""; }

void diagnostic(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vdiagnostic(format, args);
    va_end(args);
}

int usage_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vdiagnostic(format, args);
    va_end(args);
    return exit_usage;
}

const char *typed_name(const char *word, char *buffer, size_t size) {
    size_t length = strcspn(word, "=");
    if (length >= size || strspn(word, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789.-_") != length)
        return "(not shown)";
    memcpy(buffer, word, length);
    buffer[length] = '\0';
    return buffer;
}

int open_bus(bus_kind kind, const char *where, sd_bus **ret_bus, uint64_t timeout_usec) {
    sd_bus *bus = nullptr;
    int r;
    switch (kind) {
    case bus_kind::session:
        r = sd_bus_open_user(&bus);
        break;
    case bus_kind::system:
        r = sd_bus_open_system(&bus);
        break;
    case bus_kind::host:
        r = sd_bus_open_system_remote(&bus, where);
        break;
    case bus_kind::machine:
        r = sd_bus_open_system_machine(&bus, where);
        break;
    default:
        r = sd_bus_new(&bus);
        if (r >= 0)
            r = sd_bus_set_address(bus, where);
        if (r >= 0)
            r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0)
            r = sd_bus_start(bus);
        break;
    }
    // A bus behind ssh or in a container fails only once a message is due:
    // the bus's answer to Hello shows here that the connection works.
#if QUENDRA_HAVE_CALL_TIMEOUT
    if (r >= 0 && timeout_usec > 0)
        r = sd_bus_set_method_call_timeout(bus, timeout_usec);
    if (r >= 0)
        r = sd_bus_get_method_call_timeout(bus, &timeout_usec);
    if (r >= 0)
        r = wait_until_ready(bus, timeout_usec);
#else
    (void)timeout_usec;
    const char *unique = nullptr;
    if (r >= 0)
        r = sd_bus_get_unique_name(bus, &unique);
#endif
    if (r < 0) {
        sd_bus_unref(bus);
        return r;
    }
    *ret_bus = bus;
    return 0;
}

int name_has_owner(sd_bus *bus, const char *name) {
    sd_bus_message *reply = nullptr;
    int has_owner = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s", name);
    if (r >= 0)
        r = sd_bus_message_read(reply, "b", &has_owner);
    sd_bus_message_unref(reply);
    return r < 0 ? r : has_owner != 0;
}

void connect_failure(bus_kind kind, const char *where, int r) {
    const char *reason = strerror(-r);
    switch (kind) {
    case bus_kind::session: {
        const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        if (address && !*address) // an empty address, not the missing one
            diagnostic("cannot connect to the session bus: DBUS_SESSION_BUS_ADDRESS is empty");
        else if (address)
            diagnostic("cannot connect to the session bus at %s: %s", address, reason);
        else if (runtime)
            diagnostic("cannot connect to the session bus at unix:path=%s/bus: %s", runtime,
                       reason);
        else
            diagnostic("cannot connect to the session bus: DBUS_SESSION_BUS_ADDRESS is not set "
                       "(nor XDG_RUNTIME_DIR)");
        diagnostic("set DBUS_SESSION_BUS_ADDRESS to a running bus's address, choose the bus with "
                   "--system or --address ADDR, or try a private one: quendra-standin --run -- "
                   "COMMAND");
        break;
    }
    case bus_kind::system: {
        const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        diagnostic("cannot connect to the system bus at %s: %s",
                   address ? address : "unix:path=/run/dbus/system_bus_socket", reason);
        diagnostic("is dbus-daemon running here? Choose another bus with --address ADDR, or set "
                   "DBUS_SYSTEM_BUS_ADDRESS");
        break;
    }
    case bus_kind::host:
        diagnostic("cannot reach the system bus of %s over ssh: %s", where, reason);
        diagnostic("the host needs an ssh server that lets you in without a prompt, and "
                   "systemd-stdio-bridge (Debian's systemd package)");
        break;
    case bus_kind::machine:
        diagnostic("cannot reach the system bus of the container %s: %s", where, reason);
        diagnostic("it must be a running local container (machinectl list), reached as root");
        break;
    default:
        diagnostic("cannot connect to %s: %s", where, reason);
        diagnostic("check that a bus listens at that address, or leave --address out for the "
                   "session bus");
        break;
    }
}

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

void print_version() { printf("%s %s\n", program_name, QUENDRA_VERSION); }

} // namespace tools
