// How the model reads a request's members: each read checks the member's
// type and range, and the first problem becomes the reply's explanation.
#pragma once

#include "holders.h"

#include <jansson.h>
#include <stddef.h>

#include <initializer_list>
#include <string>

namespace standin {

using tools::json_ptr;

// The longest text a member may hold, and an id's length.
constexpr size_t max_text = 64;

json_ptr ok_reply();   // {"status": "ok"}
json_ptr error_reply(const std::string &text); // {"error": TEXT}

// Reads a request object's members into a copy of the state; the first
// problem is kept as the error and makes every later read a no-op, so the
// caller checks once and commits the copy only when nothing failed. Members
// are named back as "member "PREFIX KEY"".
class request_reader {
public:
    explicit request_reader(json_t *object, std::string prefix = "");

    bool failed() const { return !error_.empty(); }
    const std::string &error() const { return error_; }
    void fail(const std::string &text);

    // Refuses every member named in neither `known` nor `more`.
    void only(std::initializer_list<const char *> known, std::initializer_list<const char *> more = {});

    // An id: 1 to 64 characters from A-Z a-z 0-9 . _ -
    void id(const char *key, std::string *out, bool required);
    void text(const char *key, std::string *out);
    // A numeric IPv4 or IPv6 address, or "".
    void address(const char *key, std::string *out);
    void integer(const char *key, json_int_t lo, json_int_t hi, int *out);
    void integer_of(const char *key, std::initializer_list<int> values, int *out);
    void number(const char *key, double lo, double hi, double *out);
    void boolean(const char *key, bool *out);
    void choice(const char *key, std::initializer_list<const char *> values, std::string *out);
    // The member as an object; null when absent or after a failure.
    json_t *object(const char *key);
    // The member as an array, which is required; null after a failure.
    json_t *array(const char *key);

    std::string name(const char *key) const { return "member \"" + prefix_ + key + "\""; }

private:
    json_t *member(const char *key, bool required);
    std::string unknown(const char *key) const;

    json_t *obj_;
    std::string prefix_;
    std::string error_;
};

// For the methods that take no members: the error reply, or null.
json_ptr refuse_members(json_t *request);

} // namespace standin
