// A D-Bus message's body as JSON, and back, so that a reply of any
// signature can be recorded and sent again as it was. The values are a JSON
// array, one element a complete type of the signature:
//   y n q i u x t   an integer (t past 2^63 - 1 as a string of its digits)
//   b               true or false
//   d               a number (a string of 17 digits when 15 do not hold it, as
//                   the recording writes 15), or "NaN", "Infinity", "-Infinity"
//   s o g           a string (an object path, a signature)
//   v               [SIGNATURE, VALUE]
//   a...            an array of the elements; a{..} an array of [KEY, VALUE]
//   (...)           an array of the members
// A file descriptor (h) has no JSON form: a body holding one is refused.
#pragma once

#include "holders.h"

#include <systemd/sd-bus.h>

#include <stddef.h>

#include <string>

namespace standin {

// The most that the answer's body may take as D-Bus marshals it: a system
// bus's limit on a message (32 MiB, which the private bus keeps), less room
// for the header the reply carries (its names, its signature).
constexpr size_t max_answer_body = 32 * 1024 * 1024 - 4096;

// Reads the whole body of `m` into *signature and *values; false with *why
// when JSON cannot hold it (a file descriptor) or it cannot be read.
bool read_body(sd_bus_message *m, std::string *signature, tools::json_ptr *values, std::string *why);

// Whether `s` (`length` bytes) is a D-Bus signature; `single`: of exactly
// one complete type.
bool is_signature(const char *s, size_t length, bool single);

// Checks that `values` is a body of `signature` that D-Bus carries, and puts
// its length as D-Bus marshals it in *size; false with *why saying where it
// is wrong ("at /2/0: must be a string"), to follow the values' name.
bool check_body(const char *signature, json_t *values, size_t *size, std::string *why);

// Appends `values`, checked by check_body(), to `m`; a negative errno when
// sd-bus refuses it.
int append_body(sd_bus_message *m, const char *signature, json_t *values);

// The length of one string's body ("s"), as D-Bus marshals it.
constexpr size_t string_body(size_t length) { return 4 + length + 1; }

} // namespace standin
