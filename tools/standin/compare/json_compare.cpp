#include "json_compare.h"

#include "holders.h"
#include "terminal.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace standin {

namespace {

// Length first, so that no byte needs escaping: the text only has to tell
// values apart, nobody reads it.
void append_string(std::string *out, const char *text, size_t length) {
    *out += 's';
    *out += std::to_string(length);
    *out += ':';
    out->append(text, length);
}

void append_canonical(std::string *out, const json_t *value) {
    switch (json_typeof(value)) {
    case JSON_OBJECT: {
        std::vector<const char *> keys;
        const char *key;
        json_t *member;
        json_object_foreach(const_cast<json_t *>(value), key, member) keys.push_back(key);
        std::sort(keys.begin(), keys.end(), [](const char *a, const char *b) { return strcmp(a, b) < 0; });
        *out += '{';
        for (size_t i = 0; i < keys.size(); i++) {
            if (i)
                *out += ',';
            append_string(out, keys[i], strlen(keys[i]));
            *out += ':';
            append_canonical(out, json_object_get(value, keys[i]));
        }
        *out += '}';
        break;
    }
    case JSON_ARRAY:
        *out += '[';
        for (size_t i = 0; i < json_array_size(value); i++) {
            if (i)
                *out += ',';
            append_canonical(out, json_array_get(value, i));
        }
        *out += ']';
        break;
    case JSON_STRING:
        append_string(out, json_string_value(value), json_string_length(value));
        break;
    case JSON_INTEGER:
        *out += std::to_string(json_integer_value(value));
        break;
    case JSON_REAL: {
        double d = json_real_value(value);
        char text[32];
        // 17 digits tell every double apart; the "r" keeps 1.0 from meeting 1.
        snprintf(text, sizeof text, "r%.17g", d == 0 ? 0.0 : d);
        *out += text;
        break;
    }
    case JSON_TRUE:
        *out += "true";
        break;
    case JSON_FALSE:
        *out += "false";
        break;
    case JSON_NULL:
        *out += "null";
        break;
    }
}

bool is_ignored(const json_path &path, const std::vector<json_path> &ignored) {
    return std::find(ignored.begin(), ignored.end(), path) != ignored.end();
}

// The walk of left and right together: every difference goes to `found`
// until it holds `most`, and is counted.
struct walk {
    const std::vector<json_path> &ignored;
    size_t most;
    std::vector<json_difference> *found;
    size_t count = 0;
    json_path path;

    void differ(const json_t *l, const json_t *r) {
        if (count < most)
            found->push_back({path, l, r});
        count++;
    }

    void member(const char *key, const json_t *l, const json_t *r) {
        path.push_back(key);
        compare(l, r);
        path.pop_back();
    }

    void compare(const json_t *left, const json_t *right) {
        if (is_ignored(path, ignored))
            return;
        if (!left || !right)
            return differ(left, right);
        if (json_is_object(left) && json_is_object(right)) {
            const char *key;
            json_t *value;
            json_object_foreach(const_cast<json_t *>(left), key, value) member(key, value, json_object_get(right, key));
            json_object_foreach(const_cast<json_t *>(right), key, value) {
                if (!json_object_get(left, key))
                    member(key, nullptr, value);
            }
            return;
        }
        if (json_is_array(left) && json_is_array(right)) {
            size_t n = std::max(json_array_size(left), json_array_size(right));
            for (size_t i = 0; i < n; i++) {
                path.push_back(std::to_string(i));
                compare(json_array_get(left, i), json_array_get(right, i));
                path.pop_back();
            }
            return;
        }
        if (json_typeof(left) != json_typeof(right) || !json_equal(left, right))
            differ(left, right);
    }
};

// The length of the UTF-8 sequence that `lead` starts, by its bits alone.
size_t sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 1;
}

// The code point of a whole UTF-8 sequence of `length` bytes.
uint32_t code_point(const unsigned char *p, size_t length) {
    static const unsigned char lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    uint32_t c = p[0] & lead_bits[length];
    for (size_t i = 1; i < length; i++)
        c = (c << 6) | (p[i] & 0x3f);
    return c;
}

void append_utf8(std::string *out, uint32_t c) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xc0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xe0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        *out += static_cast<char>(0xf0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// Reads the "u{HEX}" after a '~' at `p` into *token; the characters read, or
// 0 when they are not one code point of a member name.
size_t read_code_point(const char *p, std::string *token) {
    if (p[0] != 'u' || p[1] != '{')
        return 0;
    uint32_t c = 0;
    size_t i = 2;
    for (; i < 8 && isxdigit(static_cast<unsigned char>(p[i])); i++)
        c = c * 16 + static_cast<uint32_t>(isdigit(static_cast<unsigned char>(p[i])) ? p[i] - '0' : (p[i] | 0x20) - 'a' + 10);
    if (i == 2 || p[i] != '}' || c == 0 || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    append_utf8(token, c);
    return i + 1;
}

} // namespace

std::string canonical_json(const json_t *value) {
    std::string out;
    append_canonical(&out, value);
    return out;
}

bool parse_json_pointer(const char *text, json_path *path, std::string *why) {
    path->clear();
    if (!*text)
        return true;
    if (*text != '/') {
        *why = "a JSON Pointer is empty or starts with '/'";
        return false;
    }
    std::string token;
    for (const char *p = text + 1;; p++) {
        if (*p == '/' || !*p) {
            path->push_back(token);
            token.clear();
            if (!*p)
                return true;
        } else if (*p == '~' && (p[1] == '0' || p[1] == '1')) {
            token += p[1] == '0' ? '~' : '/';
            p++;
        } else if (*p == '~') {
            size_t read = read_code_point(p + 1, &token);
            if (!read) {
                *why = "'~' is followed by 0, 1 or u{HEX} (a character's code point) in a JSON Pointer";
                return false;
            }
            p += read;
        } else {
            token += *p;
        }
    }
}

std::string json_pointer_text(const json_path &path) {
    std::string out;
    for (const std::string &token : path) {
        out += '/';
        const auto *p = reinterpret_cast<const unsigned char *>(token.data());
        for (size_t i = 0; i < token.size();) {
            size_t n = std::min(sequence_length(p[i]), token.size() - i);
            char shown[4];
            memcpy(shown, p + i, n);
            if (p[i] == '~') {
                out += "~0";
            } else if (p[i] == '/') {
                out += "~1";
            } else if (tools::make_terminal_safe(shown, n) != n || memcmp(shown, p + i, n) != 0) {
                // What a terminal would act on is written as its code point,
                // which a pointer given to --ignore reads back.
                char escaped[16];
                snprintf(escaped, sizeof escaped, "~u{%X}", code_point(p + i, n));
                out += escaped;
            } else {
                out.append(token, i, n);
            }
            i += n;
        }
    }
    return out;
}

size_t json_differences(const json_t *left, const json_t *right, const std::vector<json_path> &ignored,
                        size_t most, std::vector<json_difference> *found) {
    walk w{ignored, most, found, 0, {}};
    w.compare(left, right);
    return w.count;
}

std::string json_shown(const json_t *value) {
    if (!value)
        return "nothing";
    tools::malloc_ptr text(json_dumps(value, JSON_ENCODE_ANY | JSON_COMPACT | JSON_REAL_PRECISION(15)));
    std::string out = text ? text.get() : "(out of memory)";
    if (out.size() > shown_most) {
        size_t cut = shown_most;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) // a whole character
            cut--;
        out.resize(cut);
        out += "...";
    }
    return out;
}

} // namespace standin
