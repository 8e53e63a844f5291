#include "command_line.h"

#include "diagnostics.h"
#include "numbers.h"
#include "output.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tools {

namespace {

// Appends `text` to the text in `buffer` (of `size` bytes), cut short where
// it would not fit. (No printf: quendra-call names its options at every start.)
void append(char *buffer, size_t size, const char *text) {
    size_t used = strlen(buffer);
    size_t length = strlen(text);
    if (length >= size - used)
        length = size - used - 1;
    memcpy(buffer + used, text, length);
    buffer[used + length] = '\0';
}

// A table too small for the program's own options is the program's fault,
// found by its first run.
[[noreturn]] void table_too_small(const char *what) {
    fprintf(stderr, "%s: %s\n", program_name(), what);
    abort();
}

// Whether `text` has a D-Bus address's form: one or more TRANSPORT:[KEY=VALUE
// [,KEY=VALUE]...] joined by ';' (unix:path=/run/bus, tcp:host=h,port=1).
// What the transport makes of it is sd-bus's to say.
bool is_dbus_address(const char *text) {
    static const char name_chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789-_";
    const char *p = text;
    do {
        size_t transport = strspn(p, name_chars);
        if (transport == 0 || p[transport] != ':')
            return false;
        p += transport + 1;
        while (*p && *p != ';') {
            size_t key = strspn(p, name_chars);
            if (key == 0 || p[key] != '=')
                return false;
            p += key + 1 + strcspn(p + key + 1, ",;");
            if (*p == ',' && *++p == '\0')
                return false;
        }
    } while (*p == ';' && *++p);
    return true;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Names the byte `c` for a message: 'x', a blank, the control byte 0x01.
const char *byte_name(char c, char *buffer, size_t size) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == ' ')
        snprintf(buffer, size, "a blank");
    else if (u < 0x20 || u == 0x7f)
        snprintf(buffer, size, "the control byte 0x%02x", u);
    else if (u >= 0x80)
        snprintf(buffer, size, "the byte 0x%02x", u);
    else
        snprintf(buffer, size, "'%c'", c);
    return buffer;
}

// Where sd-bus's address for ssh would split a user's name (the address's
// own separators, and the '/' and ':' it reads a machine and a port by),
// or the command line that ssh is given (blanks, control bytes).
bool splits_address(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return strchr("/:,=;@", c) || u <= 0x20 || u == 0x7f;
}

// What is wrong with `text` as --host's [USER@]HOST[:PORT][/MACHINE], in
// `buffer`, or null. sd-bus hands ssh what it can read of it and drops the
// rest without a word (a machine that is not a name, a port that is not a
// number, a user cut at a '/'), so each part is checked here.
const char *host_fault(const char *text, char *buffer, size_t size) {
    char named[32];
    const char *p = text;
    const char *at = strchr(p, '@');
    if (at) {
        if (at == p)
            return "the user before '@' is empty";
        if (strchr(at + 1, '@'))
            return "it holds more than one '@'";
        for (const char *u = p; u < at; u++)
            if (splits_address(*u)) {
                snprintf(buffer, size,
                         "the user before '@' holds %s, which the bus address for ssh would "
                         "split on",
                         byte_name(*u, named, sizeof named));
                return buffer;
            }
        p = at + 1;
    }
    if (*p == '[') { // an IPv6 address
        const char *end = strchr(p, ']');
        if (!end || end == p + 1 || strspn(p + 1, "0123456789abcdefABCDEF:.") != static_cast<size_t>(end - p - 1))
            return "an IPv6 address goes in brackets, [ADDRESS]";
        p = end + 1;
    } else {
        size_t host = 0;
        while (is_name_char(p[host]))
            host++;
        if (host == 0 && (!p[0] || p[0] == ':' || p[0] == '/'))
            return "the host is empty or not a host's name";
        if (p[host] && p[host] != ':' && p[host] != '/') {
            snprintf(buffer, size,
                     "the host holds %s, which no host's name has (letters, digits, '.', '-', '_')",
                     byte_name(p[host], named, sizeof named));
            return buffer;
        }
        p += host;
    }
    const char *after = "the host";
    if (*p == ':') {
        p++;
        size_t digits = strspn(p, "0123456789");
        unsigned long port = 0;
        if (!parse_number(p, digits, 1, 65535, &port))
            return "the port after ':' must be a number from 1 to 65535";
        p += digits;
        after = "the port";
    }
    if (*p == '/') {
        p++;
        size_t machine = 0;
        while (is_name_char(p[machine]))
            machine++;
        if (machine == 0 || machine > 64 || p[0] == '.' || p[0] == '-' || strspn(p, "0123456789") == machine)
            return "the container after '/' must be a name (letters, digits, '.', '-', '_'), not a number";
        p += machine;
        after = "the container";
    }
    if (*p) {
        snprintf(buffer, size, "it holds more than [USER@]HOST[:PORT][/MACHINE]: %s after %s",
                 byte_name(*p, named, sizeof named), after);
        return buffer;
    }
    return nullptr;
}

} // namespace

void join_names(char *buffer, size_t size, const char *const *names, size_t n) {
    buffer[0] = '\0';
    for (size_t i = 0; i < n; i++) {
        if (i > 0)
            append(buffer, size, i + 1 == n ? " and " : ", ");
        append(buffer, size, names[i]);
    }
}

int option_needs_value(const char *typed) { return usage_error("option '%s' needs a value", typed); }

int option_takes_no_value(const char *typed) { return usage_error("option '%s' takes no value", typed); }

const connection_option all_connection_options[5] = {
    {"address", '\0', bus_kind::address, "a D-Bus address", "ADDR", "the bus at the D-Bus address ADDR"},
    {"user", '\0', bus_kind::session, nullptr, nullptr, "the session bus (the default)"},
    {"system", '\0', bus_kind::system, nullptr, nullptr, "the system bus"},
    {"host", 'H', bus_kind::host, "a host, [USER@]HOST", "[USER@]HOST",
     "the system bus of HOST, over ssh (HOST needs an ssh server\n"
     "and systemd-stdio-bridge)"},
    {"machine", 'M', bus_kind::machine, "a container's name", "NAME", "the system bus of the local container NAME"},
};

connection_parser::connection_parser(const char *prefix, const connection_option *rows, size_t n,
                                     int first_code)
    : prefix_(prefix && *prefix), rows_(rows), count_(n), first_code_(first_code) {
    if (n > max_rows)
        table_too_small("too many connection options");
    for (size_t i = 0; i < n; i++) {
        if (2 + strlen(prefix ? prefix : "") + strlen(rows[i].name) >= max_name)
            table_too_small("too long a connection option");
        long_names_[i][0] = '\0';
        append(long_names_[i], max_name, "--");
        append(long_names_[i], max_name, prefix ? prefix : "");
        append(long_names_[i], max_name, rows[i].name);
        long_options_[i] = {long_names_[i] + 2, rows[i].value ? required_argument : no_argument,
                            nullptr, first_code + static_cast<int>(i)};
    }
}

const char *connection_parser::names() const {
    const char *shown[max_rows];
    for (size_t i = 0; i < count_; i++)
        shown[i] = long_names_[i];
    join_names(names_, sizeof names_, shown, count_);
    return names_;
}

bool connection_parser::take(int code, const char *value, int *ret_status) {
    char fault_text[160];
    for (size_t i = 0; i < count_; i++) {
        if (code != first_code_ + static_cast<int>(i) && (code == 0 || code != short_name(i)))
            continue;
        given_++;
        chosen_ = {rows_[i].kind, rows_[i].value ? value : nullptr};
        if (rows_[i].value && !*value)
            *ret_status = usage_error("%s needs %s", long_names_[i], rows_[i].value);
        else if (rows_[i].kind == bus_kind::address && !is_dbus_address(value))
            *ret_status = usage_error("not a D-Bus address: %s (%s takes TRANSPORT:KEY=VALUE,..., "
                                      "e.g. unix:path=/run/quendra/bus)",
                                      value, long_names_[i]);
        else if (const char *fault = rows_[i].kind == bus_kind::host
                                         ? host_fault(value, fault_text, sizeof fault_text)
                                         : nullptr)
            *ret_status = usage_error("%s %s: %s (it takes HOST, USER@HOST, HOST:PORT or HOST/MACHINE)",
                                      long_names_[i], value, fault);
        else
            *ret_status = exit_ok;
        return true;
    }
    return false;
}

int connection_parser::check() const {
    return given_ > 1 ? usage_error("choose one of %s", names()) : exit_ok;
}

option_table::option_table(const char *short_options) {
    short_length_ = strlen(short_options);
    if (short_length_ >= sizeof short_)
        table_too_small("too many short options");
    memcpy(short_, short_options, short_length_ + 1);
}

void option_table::add(const struct option *rows, size_t n) {
    for (size_t i = 0; i < n && rows[i].name; i++) {
        if (count_ == max_rows)
            table_too_small("too many long options");
        long_[count_++] = rows[i];
    }
    long_[count_] = {};
}

void option_table::add(const connection_parser &parser) {
    add(&parser.long_option(0), parser.count());
    for (size_t i = 0; i < parser.count(); i++) {
        char c = parser.short_name(i);
        if (!c)
            continue;
        if (short_length_ + 3 > sizeof short_)
            table_too_small("too many short options");
        short_[short_length_++] = c;
        if (parser.long_option(i).has_arg == required_argument)
            short_[short_length_++] = ':';
        short_[short_length_] = '\0';
    }
}

int choose_text_option(const text_option *options, size_t n, int arguments, int *ret_status) {
    *ret_status = exit_ok;
    int chosen = -1, asked = 0;
    for (size_t i = 0; i < n; i++)
        if (options[i].asked) {
            chosen = static_cast<int>(i);
            asked++;
        }
    if (asked > 1) {
        const char *names[8];
        char joined[128];
        size_t shown = n < 8 ? n : 8;
        for (size_t i = 0; i < shown; i++)
            names[i] = options[i].name;
        join_names(joined, sizeof joined, names, shown);
        *ret_status = usage_error("choose one of %s", joined);
    } else if (chosen >= 0 && arguments > 0) {
        *ret_status = usage_error("%s takes no arguments", options[chosen].name);
    }
    return chosen;
}

int show_help_or_version(bool help, bool version, int arguments, void (*print_usage)()) {
    const text_option texts[] = {{"--help", help}, {"--version", version}};
    int status;
    const int text = choose_text_option(texts, arguments, &status);
    if (text < 0 || status != exit_ok)
        return text < 0 && status == exit_ok ? -1 : status;
    if (text == 0)
        print_usage();
    else
        print_version();
    return exit_ok;
}

} // namespace tools
