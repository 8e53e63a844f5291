#include "json_compare.h"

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

bool differ(const json_t *left, const json_t *right, json_path *path, const std::vector<json_path> &ignored,
            json_difference *where) {
    if (is_ignored(*path, ignored))
        return false;
    auto found = [&](const json_t *l, const json_t *r) {
        where->path = *path;
        where->left = l;
        where->right = r;
        return true;
    };
    if (!left || !right)
        return found(left, right);
    if (json_is_object(left) && json_is_object(right)) {
        const char *key;
        json_t *member;
        json_object_foreach(const_cast<json_t *>(left), key, member) {
            path->push_back(key);
            bool d = differ(member, json_object_get(right, key), path, ignored, where);
            path->pop_back();
            if (d)
                return true;
        }
        json_object_foreach(const_cast<json_t *>(right), key, member) {
            if (json_object_get(left, key))
                continue;
            path->push_back(key);
            bool d = differ(nullptr, member, path, ignored, where);
            path->pop_back();
            if (d)
                return true;
        }
        return false;
    }
    if (json_is_array(left) && json_is_array(right)) {
        size_t n = std::max(json_array_size(left), json_array_size(right));
        for (size_t i = 0; i < n; i++) {
            path->push_back(std::to_string(i));
            bool d = differ(json_array_get(left, i), json_array_get(right, i), path, ignored, where);
            path->pop_back();
            if (d)
                return true;
        }
        return false;
    }
    if (json_typeof(left) != json_typeof(right))
        return found(left, right);
    return json_equal(left, right) ? false : found(left, right);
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
        } else if (*p == '~') {
            if (p[1] != '0' && p[1] != '1') {
                *why = "'~' is followed by 0 or 1 in a JSON Pointer";
                return false;
            }
            token += p[1] == '0' ? '~' : '/';
            p++;
        } else {
            token += *p;
        }
    }
}

std::string json_pointer_text(const json_path &path) {
    std::string out;
    for (const std::string &token : path) {
        out += '/';
        for (char c : token) {
            if (c == '~')
                out += "~0";
            else if (c == '/')
                out += "~1";
            else
                out += c;
        }
    }
    return out;
}

bool first_difference(const json_t *left, const json_t *right, const std::vector<json_path> &ignored,
                      json_difference *where) {
    json_path path;
    return differ(left, right, &path, ignored, where);
}

} // namespace standin
