#include "request_reader.h"

#include <arpa/inet.h>
#include <string.h>

#include <utility>

namespace standin {

namespace {

bool is_id(const char *s, size_t length) {
    if (length == 0 || length > max_text)
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = s[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool is_address(const char *s) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, s, buf) == 1 || inet_pton(AF_INET6, s, buf) == 1;
}

} // namespace

json_ptr ok_reply() {
    json_ptr reply(json_object());
    json_object_set_new(reply.get(), "status", json_string("ok"));
    return reply;
}

json_ptr error_reply(const std::string &text) {
    json_ptr reply(json_object());
    json_object_set_new(reply.get(), "error", json_string(text.c_str()));
    return reply;
}

request_reader::request_reader(json_t *object, std::string prefix) : obj_(object), prefix_(std::move(prefix)) {}

void request_reader::fail(const std::string &text) {
    if (error_.empty())
        error_ = text;
}

void request_reader::only(std::initializer_list<const char *> known, std::initializer_list<const char *> more) {
    const char *key;
    json_t *value;
    json_object_foreach(obj_, key, value) {
        bool found = false;
        for (std::initializer_list<const char *> list : {known, more})
            for (const char *k : list)
                found = found || strcmp(k, key) == 0;
        if (!found) {
            fail(unknown(key));
            return;
        }
    }
}

void request_reader::id(const char *key, std::string *out, bool required) {
    json_t *v = member(key, required);
    if (!v)
        return;
    if (!json_is_string(v) || !is_id(json_string_value(v), json_string_length(v)))
        return fail(name(key) + " must be 1 to 64 characters from A-Z a-z 0-9 . _ -");
    *out = json_string_value(v);
}

void request_reader::text(const char *key, std::string *out) {
    json_t *v = member(key, false);
    if (!v)
        return;
    if (!json_is_string(v) || json_string_length(v) > max_text)
        return fail(name(key) + " must be a string of at most 64 bytes");
    *out = json_string_value(v);
}

void request_reader::address(const char *key, std::string *out) {
    json_t *v = member(key, false);
    if (!v)
        return;
    if (!json_is_string(v) || json_string_length(v) > max_text ||
        (json_string_length(v) > 0 && !is_address(json_string_value(v))))
        return fail(name(key) + " must be a numeric IPv4 or IPv6 address, or \"\"");
    *out = json_string_value(v);
}

void request_reader::integer(const char *key, json_int_t lo, json_int_t hi, int *out) {
    json_t *v = member(key, false);
    if (!v)
        return;
    if (!json_is_integer(v) || json_integer_value(v) < lo || json_integer_value(v) > hi)
        return fail(name(key) + " must be an integer from " + std::to_string(lo) + " to " +
                    std::to_string(hi));
    *out = static_cast<int>(json_integer_value(v));
}

void request_reader::integer_of(const char *key, std::initializer_list<int> values, int *out) {
    json_t *v = member(key, false);
    if (!v)
        return;
    if (json_is_integer(v))
        for (int value : values)
            if (json_integer_value(v) == value) {
                *out = value;
                return;
            }
    std::string list;
    for (int value : values)
        list += (list.empty() ? "" : ", ") + std::to_string(value);
    fail(name(key) + " must be one of " + list);
}

void request_reader::number(const char *key, double lo, double hi, double *out) {
    json_t *v = member(key, false);
    if (!v)
        return;
    // Jansson never parses NaN or infinities, so the range check is enough.
    if (!json_is_number(v) || json_number_value(v) < lo || json_number_value(v) > hi)
        return fail(name(key) + " must be a number from " + std::to_string(static_cast<int>(lo)) +
                    " to " + std::to_string(static_cast<int>(hi)));
    *out = json_number_value(v);
}

void request_reader::boolean(const char *key, bool *out) {
    json_t *v = member(key, false);
    if (!v)
        return;
    if (!json_is_boolean(v))
        return fail(name(key) + " must be true or false");
    *out = json_is_true(v);
}

void request_reader::choice(const char *key, std::initializer_list<const char *> values, std::string *out) {
    json_t *v = member(key, false);
    if (!v)
        return;
    if (json_is_string(v))
        for (const char *value : values)
            if (strcmp(json_string_value(v), value) == 0) {
                *out = value;
                return;
            }
    std::string list;
    for (const char *value : values)
        list += std::string(list.empty() ? "\"" : ", \"") + value + "\"";
    fail(name(key) + " must be one of " + list);
}

json_t *request_reader::object(const char *key) {
    json_t *v = member(key, false);
    if (v && !json_is_object(v)) {
        fail(name(key) + " must be an object");
        return nullptr;
    }
    return v;
}

json_t *request_reader::array(const char *key) {
    json_t *v = member(key, true);
    if (v && !json_is_array(v)) {
        fail(name(key) + " must be an array");
        return nullptr;
    }
    return v;
}

json_t *request_reader::member(const char *key, bool required) {
    if (failed())
        return nullptr;
    json_t *v = json_object_get(obj_, key);
    if (!v && required)
        fail(name(key) + " is missing");
    return v;
}

// Names the member back only when that is short and plain.
std::string request_reader::unknown(const char *key) const {
    size_t length = strlen(key);
    bool plain = length > 0 && length <= max_text;
    for (size_t i = 0; plain && i < length; i++)
        plain = key[i] > ' ' && key[i] < 0x7f && key[i] != '"' && key[i] != '\\';
    return plain ? "unknown member \"" + prefix_ + key + "\"" : "unknown member";
}

json_ptr refuse_members(json_t *request) {
    request_reader r(request);
    r.only({});
    return r.failed() ? error_reply(r.error()) : nullptr;
}

} // namespace standin
