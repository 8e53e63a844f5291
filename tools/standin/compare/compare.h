// --compare: a recording fed, call by call, to the device model, and every
// call where the model answers otherwise than the recording says reported.
// No bus is used.
#pragma once

#include "operation_rows.h"
#include "json_compare.h"

#include <string>
#include <vector>

namespace standin {

struct compare_options {
    const char *recording = nullptr;
    const char *state = nullptr; // the model starts from this state file
    struct ignore {
        const operation *op;
        json_path path;
    };
    std::vector<ignore> ignored; // --ignore OPERATION:PATH
};

// Reads "OPERATION:PATH" into *out; false with *why when it does not parse.
bool parse_ignore(const char *text, compare_options::ignore *out, std::string *why);

// Compares and reports on standard output; the exit status: 0 when every call
// agrees, 1 when any differs, 64 for a bad file.
int compare_recording(const compare_options &options);

} // namespace standin
