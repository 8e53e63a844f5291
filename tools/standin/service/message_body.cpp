#include "message_body.h"

#include "dbus_string.h"

#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

namespace standin {

namespace {

using tools::json_ptr;

// D-Bus's own bounds: 32 arrays and 32 structs in a signature, 255 bytes of
// it, 64 containers in all (variants too) in a body.
constexpr unsigned max_arrays = 32, max_structs = 32, max_containers = 64;
constexpr size_t max_signature = 255;

// A basic value as sd-bus reads and appends it, by its type's letter.
union basic_value {
    uint8_t y;
    int b;
    int16_t n;
    uint16_t q;
    int32_t i;
    uint32_t u;
    int64_t x;
    uint64_t t;
    double d;
    const char *s;
};

bool fail(std::string *why, const std::string &text) {
    *why = text;
    return false;
}

bool is_basic(char c) { return c && strchr("ybnqiuxtdsogh", c); }

// The end of the complete type at `s`, null when none starts there.
const char *complete_type_end(const char *s, unsigned arrays, unsigned structs) {
    if (is_basic(*s) || *s == 'v')
        return s + 1;
    if (*s == 'a') {
        if (arrays >= max_arrays)
            return nullptr;
        if (s[1] != '{')
            return complete_type_end(s + 1, arrays + 1, structs);
        if (structs >= max_structs || !is_basic(s[2]))
            return nullptr;
        const char *end = complete_type_end(s + 3, arrays + 1, structs + 1);
        return end && *end == '}' ? end + 1 : nullptr;
    }
    if (*s != '(' || s[1] == ')' || structs >= max_structs)
        return nullptr;
    const char *p = s + 1;
    while (p && *p && *p != ')')
        p = complete_type_end(p, arrays, structs + 1);
    return p && *p == ')' ? p + 1 : nullptr;
}

// Whether `s` is a signature; `single`: of exactly one complete type.
} // namespace

bool is_signature(const char *s, size_t length, bool single) {
    if (length > max_signature || strlen(s) != length)
        return false;
    size_t types = 0;
    for (const char *p = s; *p; types++)
        if (!(p = complete_type_end(p, 0, 0)))
            return false;
    return !single || types == 1;
}

namespace {

size_t alignment(char type) {
    switch (type) {
    case 'y': case 'g': case 'v':
        return 1;
    case 'n': case 'q':
        return 2;
    case 'x': case 't': case 'd': case '(': case '{':
        return 8;
    }
    return 4; // b i u h s o a
}

// One walk of a signature and its values: checks them, counts the body's
// length as D-Bus marshals it, and appends them to `m` when there is one.
struct body_walk {
    sd_bus_message *m = nullptr;
    size_t offset = 0;
    int error = 0; // what sd-bus said, when it refused
    std::string *why;

    bool complete(const char *type, const char *end, json_t *v, const std::string &where, unsigned depth);

private:
    bool wrong(const std::string &where, const char *what) {
        return fail(why, "at " + where + ": " + what);
    }
    void align(size_t n) { offset = (offset + n - 1) & ~(n - 1); }
    bool appended(int r) {
        if (r >= 0)
            return true;
        error = r;
        return fail(why, strerror(-r));
    }
    bool basic(char type, json_t *v, const std::string &where);
    bool integer(char type, json_t *v, const std::string &where);
    bool text(char type, json_t *v, const std::string &where);
    bool floating(json_t *v, const std::string &where);
    bool elements(const char *type, const char *end, json_t *v, const std::string &where, unsigned depth);
};

bool body_walk::integer(char type, json_t *v, const std::string &where) {
    struct range {
        char type;
        json_int_t lo, hi;
        size_t size;
    };
    static const range ranges[] = {
        {'y', 0, UINT8_MAX, 1},          {'n', INT16_MIN, INT16_MAX, 2}, {'q', 0, UINT16_MAX, 2},
        {'i', INT32_MIN, INT32_MAX, 4},  {'u', 0, UINT32_MAX, 4},       {'x', INT64_MIN, INT64_MAX, 8},
        {'t', 0, INT64_MAX, 8},
    };
    const range *r = ranges;
    while (r->type != type)
        r++;
    uint64_t big = 0; // t past INT64_MAX, which JSON holds as a string of digits
    if (type == 't' && json_is_string(v)) {
        const char *s = json_string_value(v);
        char *end = nullptr;
        errno = 0;
        big = strtoull(s, &end, 10);
        if (!*s || strspn(s, "0123456789") != json_string_length(v) || *end || errno ||
            big <= static_cast<uint64_t>(INT64_MAX))
            return wrong(where, "must be an integer (past 9223372036854775807, a string of its digits)");
    } else if (!json_is_integer(v) || json_integer_value(v) < r->lo || json_integer_value(v) > r->hi) {
        return wrong(where, ("must be an integer from " + std::to_string(r->lo) + " to " +
                             (type == 't' ? std::string("18446744073709551615") : std::to_string(r->hi)))
                                .c_str());
    }
    align(r->size);
    offset += r->size;
    if (!m)
        return true;
    const json_int_t n = json_is_integer(v) ? json_integer_value(v) : 0;
    basic_value value;
    switch (type) {
    case 'y': value.y = static_cast<uint8_t>(n); break;
    case 'n': value.n = static_cast<int16_t>(n); break;
    case 'q': value.q = static_cast<uint16_t>(n); break;
    case 'i': value.i = static_cast<int32_t>(n); break;
    case 'u': value.u = static_cast<uint32_t>(n); break;
    case 'x': value.x = static_cast<int64_t>(n); break;
    default: value.t = json_is_string(v) ? big : static_cast<uint64_t>(n); break;
    }
    return appended(sd_bus_message_append_basic(m, type, &value));
}

bool body_walk::floating(json_t *v, const std::string &where) {
    double d = 0;
    const char *s = json_string_value(v);
    char *end = nullptr;
    if (json_is_number(v))
        d = json_number_value(v);
    else if (s && strcmp(s, "NaN") == 0)
        d = NAN;
    else if (s && strcmp(s, "Infinity") == 0)
        d = INFINITY;
    else if (s && strcmp(s, "-Infinity") == 0)
        d = -INFINITY;
    else if (!s || !*s || strspn(s, "0123456789+-.eE") != json_string_length(v) ||
             (d = strtod(s, &end), *end) || !isfinite(d))
        return wrong(where, "must be a number (as a string, one that 15 digits do not hold), \"NaN\", "
                            "\"Infinity\" or \"-Infinity\"");
    align(8);
    offset += 8;
    return !m || appended(sd_bus_message_append_basic(m, 'd', &d));
}

bool body_walk::text(char type, json_t *v, const std::string &where) {
    if (!json_is_string(v))
        return wrong(where, "must be a string");
    const char *s = json_string_value(v);
    const size_t length = json_string_length(v);
    if (tools::find_unsendable(s, length).kind != tools::string_fault::none)
        return wrong(where, "holds a character D-Bus cannot carry");
    if (type == 'o' && sd_bus_object_path_is_valid(s) <= 0)
        return wrong(where, "must be an object path");
    if (type == 'g' && !is_signature(s, length, false))
        return wrong(where, "must be a signature");
    if (type == 'g') {
        offset += 1 + length + 1;
    } else {
        align(4);
        offset += string_body(length);
    }
    return !m || appended(sd_bus_message_append_basic(m, type, s));
}

bool body_walk::basic(char type, json_t *v, const std::string &where) {
    switch (type) {
    case 'b': {
        if (!json_is_boolean(v))
            return wrong(where, "must be true or false");
        int b = json_is_true(v);
        align(4);
        offset += 4;
        return !m || appended(sd_bus_message_append_basic(m, 'b', &b));
    }
    case 'd':
        return floating(v, where);
    case 's': case 'o': case 'g':
        return text(type, v, where);
    case 'h':
        return wrong(where, "is a file descriptor, which a recording cannot hold");
    }
    return integer(type, v, where);
}

// The members of a struct or a dict entry (type..end inside its brackets),
// or an array's elements (type..end its element's type).
bool body_walk::elements(const char *type, const char *end, json_t *v, const std::string &where, unsigned depth) {
    if (!json_is_array(v))
        return wrong(where, "must be an array");
    size_t index = 0;
    json_t *element;
    const bool members = *type != 'a';
    const char *member = members ? type + 1 : nullptr;
    json_array_foreach(v, index, element) {
        const std::string at = where + "/" + std::to_string(index);
        if (members && member == end - 1)
            return wrong(where, "holds more members than its signature");
        const char *element_end = members ? complete_type_end(member, 0, 0) : end;
        if (!complete(members ? member : type + 1, element_end, element, at, depth + 1))
            return false;
        if (members)
            member = element_end;
    }
    if (members && member != end - 1)
        return wrong(where, "holds fewer members than its signature");
    return true;
}

// `type` to `end` is one complete type; `v` its value.
bool body_walk::complete(const char *type, const char *end, json_t *v, const std::string &where, unsigned depth) {
    if (depth > max_containers)
        return wrong(where, "nests deeper than D-Bus carries");
    if (is_basic(*type))
        return basic(*type, v, where);
    const std::string contents(type + 1, end);
    if (*type == 'v') {
        json_t *signature = json_array_get(v, 0), *value = json_array_get(v, 1);
        if (!json_is_array(v) || json_array_size(v) != 2 || !json_is_string(signature) ||
            !is_signature(json_string_value(signature), json_string_length(signature), true))
            return wrong(where, "must be a variant: [SIGNATURE, VALUE], one complete type");
        const char *inner = json_string_value(signature);
        offset += 1 + strlen(inner) + 1;
        return (!m || appended(sd_bus_message_open_container(m, 'v', inner))) &&
               complete(inner, inner + strlen(inner), value, where + "/1", depth + 1) &&
               (!m || appended(sd_bus_message_close_container(m)));
    }
    if (*type == 'a') {
        align(4);
        offset += 4;
        align(alignment(type[1]));
        return (!m || appended(sd_bus_message_open_container(m, 'a', contents.c_str()))) &&
               elements(type, end, v, where, depth) && (!m || appended(sd_bus_message_close_container(m)));
    }
    // A struct, or a dict entry: its members inside the brackets.
    align(8);
    const std::string inside(type + 1, end - 1);
    return (!m || appended(sd_bus_message_open_container(m, *type == '(' ? 'r' : 'e', inside.c_str()))) &&
           elements(type, end, v, where, depth) && (!m || appended(sd_bus_message_close_container(m)));
}

bool walk(body_walk &w, const char *signature, json_t *values) {
    if (!is_signature(signature, strlen(signature), false))
        return fail(w.why, "has no D-Bus signature to go by");
    if (!json_is_array(values))
        return fail(w.why, "must be an array, one value for each complete type of the signature");
    const char *type = signature;
    size_t index = 0;
    json_t *v;
    json_array_foreach(values, index, v) {
        if (!*type)
            return fail(w.why, "holds more values than the signature has types");
        const char *end = complete_type_end(type, 0, 0);
        if (!w.complete(type, end, v, "/" + std::to_string(index), 0))
            return false;
        type = end;
    }
    if (*type)
        return fail(w.why, "holds fewer values than the signature has types");
    return true;
}

// A finite double as the recording gives it back exactly: a number, which
// the recording writes with 15 significant digits, or, when those do not hold
// it, a string of the 17 that do ("0.30000000000000004").
json_t *exact_real(double d) {
    char text[32];
    snprintf(text, sizeof text, "%.15g", d);
    const double back = strtod(text, nullptr);
    if (back == d && signbit(back) == signbit(d))
        return json_real(d);
    snprintf(text, sizeof text, "%.17g", d);
    return json_string(text);
}

json_ptr read_value(sd_bus_message *m, char type, const char *contents, std::string *why, unsigned depth);

// The values of the container `m` is in, to its end, appended to `into`.
bool read_values(sd_bus_message *m, json_t *into, std::string *why, unsigned depth) {
    for (;;) {
        char type = 0;
        const char *contents = nullptr;
        int r = sd_bus_message_peek_type(m, &type, &contents);
        if (r < 0)
            return fail(why, strerror(-r));
        if (r == 0)
            return true;
        json_ptr v = read_value(m, type, contents, why, depth);
        if (!v || json_array_append_new(into, v.release()) != 0)
            return false;
    }
}

json_ptr read_basic(sd_bus_message *m, char type, std::string *why) {
    basic_value v;
    int r = sd_bus_message_read_basic(m, type, &v);
    if (r < 0) {
        *why = strerror(-r);
        return json_ptr();
    }
    switch (type) {
    case 'y': return json_ptr(json_integer(v.y));
    case 'b': return json_ptr(json_boolean(v.b));
    case 'n': return json_ptr(json_integer(v.n));
    case 'q': return json_ptr(json_integer(v.q));
    case 'i': return json_ptr(json_integer(v.i));
    case 'u': return json_ptr(json_integer(v.u));
    case 'x': return json_ptr(json_integer(v.x));
    case 't':
        if (v.t <= static_cast<uint64_t>(INT64_MAX))
            return json_ptr(json_integer(static_cast<json_int_t>(v.t)));
        return json_ptr(json_string(std::to_string(v.t).c_str()));
    case 'd':
        if (isnan(v.d))
            return json_ptr(json_string("NaN"));
        if (isinf(v.d))
            return json_ptr(json_string(v.d > 0 ? "Infinity" : "-Infinity"));
        return json_ptr(exact_real(v.d));
    }
    return json_ptr(json_string(v.s)); // s o g: UTF-8, as sd-bus checked
}

json_ptr read_value(sd_bus_message *m, char type, const char *contents, std::string *why, unsigned depth) {
    if (type == 'h') {
        *why = "it holds a file descriptor, which a recording cannot hold";
        return json_ptr();
    }
    if (is_basic(type))
        return read_basic(m, type, why);
    if (depth >= max_containers) {
        *why = "it nests deeper than D-Bus carries";
        return json_ptr();
    }
    const std::string inner = contents ? contents : "";
    int r = sd_bus_message_enter_container(m, type, contents);
    if (r <= 0) {
        *why = r < 0 ? strerror(-r) : "a container ended early";
        return json_ptr();
    }
    json_ptr out(json_array());
    if (type == 'v') {
        json_ptr held(json_array());
        if (!held || !read_values(m, held.get(), why, depth + 1) || json_array_size(held.get()) != 1)
            return json_ptr();
        json_array_append_new(out.get(), json_string(inner.c_str()));
        json_array_append(out.get(), json_array_get(held.get(), 0));
    } else if (!out || !read_values(m, out.get(), why, depth + 1)) {
        return json_ptr();
    }
    r = sd_bus_message_exit_container(m);
    if (r < 0) {
        *why = strerror(-r);
        return json_ptr();
    }
    return out;
}

} // namespace

bool read_body(sd_bus_message *m, std::string *signature, json_ptr *values, std::string *why) {
    int r = sd_bus_message_rewind(m, true);
    if (r < 0)
        return fail(why, strerror(-r));
    const char *s = sd_bus_message_get_signature(m, true);
    *signature = s ? s : "";
    json_ptr out(json_array());
    if (!out || !read_values(m, out.get(), why, 0))
        return false;
    *values = std::move(out);
    return true;
}

bool check_body(const char *signature, json_t *values, size_t *size, std::string *why) {
    body_walk w;
    w.why = why;
    if (!walk(w, signature, values))
        return false;
    *size = w.offset;
    return true;
}

int append_body(sd_bus_message *m, const char *signature, json_t *values) {
    body_walk w;
    std::string why;
    w.m = m;
    w.why = &why;
    if (walk(w, signature, values))
        return 0;
    return w.error < 0 ? w.error : -EINVAL;
}

} // namespace standin
