#include "suggest.h"

#include "diagnostics.h"
#include "operations.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace tools {

namespace {

struct named_operation {
    const char *name;
    const char *interface;
    const char *member;
};

const named_operation operations[] = {
#define OPERATION_ROW(id, name, interface, member, changes_state, forms, call, layer_call)         \
    {name, interface, member},
    QUENDRA_OPERATIONS(OPERATION_ROW)
#undef OPERATION_ROW
};

int smaller(int a, int b) { return a < b ? a : b; }

// Edits (insert, delete, replace, swap two neighbours) that turn the first n
// bytes of a into the first m of b, counted up to 3: only small distances matter.
int edit_distance(const char *a, size_t n, const char *b, size_t m) {
    if (n > 64 || m > 64 || (n > m ? n - m : m - n) > 2)
        return 3;
    int d[65][65];
    for (size_t i = 0; i <= n; i++)
        d[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= m; j++)
        d[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= n; i++)
        for (size_t j = 1; j <= m; j++) {
            int best = smaller(d[i - 1][j] + 1, d[i][j - 1] + 1);
            best = smaller(best, d[i - 1][j - 1] + (a[i - 1] != b[j - 1]));
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                best = smaller(best, d[i - 2][j - 2] + 1);
            d[i][j] = best;
        }
    return smaller(d[n][m], 3);
}

// Whether a (n bytes) and b are the same name but for case, '-' and '_'.
bool loosely_equal(const char *a, size_t n, const char *b) {
    const char *end = a + n;
    for (;;) {
        while (a < end && (*a == '-' || *a == '_'))
            a++;
        while (*b == '-' || *b == '_')
            b++;
        if (a == end || !*b)
            return a == end && !*b;
        char x = *a >= 'A' && *a <= 'Z' ? *a + 32 : *a;
        char y = *b >= 'A' && *b <= 'Z' ? *b + 32 : *b;
        if (x != y)
            return false;
        a++;
        b++;
    }
}

// Whether `interface` is the D-Bus interface, or ends in it by whole
// elements ("Netrecv", "Quendra.Netrecv"), in any case.
bool names_interface(const char *typed, size_t n, const char *interface) {
    size_t length = strlen(interface);
    if (n == 0 || n > length || strncasecmp(interface + length - n, typed, n) != 0)
        return false;
    return n == length || interface[length - n - 1] == '.';
}

} // namespace

const char *nearest_option(const char *word, const struct option *options) {
    if (strncmp(word, "--", 2) != 0)
        return nullptr;
    word += 2;
    size_t n = strcspn(word, "=");
    const char *nearest = nullptr;
    int distance = 3;
    for (const struct option *o = options; o->name; o++) {
        int d = edit_distance(word, n, o->name, strlen(o->name));
        if (d < distance) {
            distance = d;
            nearest = o->name;
        }
    }
    if (!nearest)
        return nullptr;
    // The options' names are static: one buffer for the answer will do.
    static char shown[67];
    shown[0] = shown[1] = '-';
    strncpy(shown + 2, nearest, sizeof shown - 3);
    shown[sizeof shown - 1] = '\0';
    return shown;
}

int unknown_option(const char *word, const struct option *options) {
    char shown[65];
    const char *typed = typed_name(word, shown, sizeof shown);
    // getopt_long takes a prefix of one option's name for it; a prefix of
    // several comes here.
    if (strncmp(word, "--", 2) == 0 && typed == shown) {
        const size_t n = strcspn(word + 2, "=");
        char names[256] = "";
        size_t used = 0, count = 0;
        for (const struct option *o = options; o->name; o++)
            if (n > 0 && strncmp(o->name, word + 2, n) == 0) {
                int w = snprintf(names + used, sizeof names - used, "%s--%s", count ? ", " : "", o->name);
                if (w > 0 && static_cast<size_t>(w) < sizeof names - used)
                    used += static_cast<size_t>(w);
                else
                    names[used] = '\0'; // no room: the names listed so far
                count++;
            }
        if (count > 1)
            return usage_error("option '%s' is ambiguous: %s (see --help)", typed, names);
    }
    if (const char *meant = nearest_option(word, options))
        return usage_error("unknown option '%s' (see --help); did you mean '%s'?", typed, meant);
    return usage_error("unknown option '%s' (see --help)", typed);
}

const char *nearest_operation(const char *word) {
    size_t n = strlen(word);
    for (const named_operation &op : operations)
        if (loosely_equal(word, n, op.name))
            return op.name;
    // The D-Bus form: INTERFACE.MEMBER or INTERFACE/MEMBER, or a member alone
    // where only one operation has it.
    const char *dot = strrchr(word, '.'), *slash = strrchr(word, '/');
    const char *cut = slash > dot ? slash : dot;
    const char *member = cut ? cut + 1 : word;
    const char *only = nullptr;
    int with_member = 0;
    for (const named_operation &op : operations) {
        if (!loosely_equal(member, strlen(member), op.member))
            continue;
        if (cut && names_interface(word, cut - word, op.interface))
            return op.name;
        with_member++;
        only = op.name;
    }
    if (!cut && with_member == 1)
        return only;
    const char *nearest = nullptr;
    int distance = 3;
    for (const named_operation &op : operations) {
        int d = edit_distance(word, n, op.name, strlen(op.name));
        if (d < distance) {
            distance = d;
            nearest = op.name;
        }
    }
    return nearest;
}

} // namespace tools
