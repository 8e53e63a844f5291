// The faults a test asks of the stand-in (--fault OPERATION[@N]=ACTION): which
// calls of which operation get which misbehaviour instead of their answer.
#pragma once

#include "device.h"

#include <string>
#include <vector>

namespace standin {

struct fault_action {
    enum class kind { delay, error, no_reply, reply, not_string, exit } what;
    unsigned delay_ms = 0;     // delay
    std::string error_name;    // error
    std::string error_message; // error
    std::string reply;         // reply: the text, sent unchecked
    // The action as the recording and --verbose name it: "no-reply", ...
    const char *label() const;
};

class fault_plan {
public:
    // Adds the rule `text`; false, with *why saying what is wrong, when it
    // does not parse.
    bool add(const char *text, std::string *why);

    // The action for call number `n` (from 1) of `op`, null for none: of the
    // rules for `op` whose N has come, the last given; else likewise of the
    // rules for every operation.
    const fault_action *find(const operation &op, unsigned long n) const;

private:
    struct rule {
        const operation *op; // null: every operation
        unsigned long from;
        fault_action action;
    };
    std::vector<rule> rules_;
};

} // namespace standin
