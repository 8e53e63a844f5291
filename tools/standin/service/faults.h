// The faults a test asks of the stand-in (--fault SELECTOR=ACTION): which
// calls (the selector) get which misbehaviour (the action) instead of their
// answer. The actions are one table, fault_actions[] in faults.cpp: its rows
// give the parsing, the error messages, the labels and the usage text, and
// each row's apply() says what the action does. A new action is a row and
// its apply().
#pragma once

#include "operation_rows.h"
#include "holders.h"
#include "source.h"

#include <list>
#include <string>
#include <vector>

namespace standin {

struct fault_action;
class fault_source;

// One row of the fault-action table.
struct fault_kind {
    // As a rule, the recording and --verbose name the action ("delay").
    const char *name;
    // The argument after "NAME:" as the usage text shows it ("MS"); null for
    // an action that takes none.
    const char *argument;
    // When the argument may be left out ("NAME" alone), what parse() reads
    // then; else null.
    const char *default_argument;
    // Reads the argument into *a; false with *why when it is wrong. Null
    // when the action takes none.
    bool (*parse)(const std::string &argument, fault_action *a, std::string *why);
    // Answers a call the rule applies to in place of the source, or passes it
    // on through `via` (pass_on, pass_on_after).
    void (*apply)(const fault_action &a, fault_source &via, call c, completion done);
};

extern const fault_kind fault_actions[];
extern const size_t fault_action_count;

// Every action's form ("delay:MS", "no-reply", ...), in the table's order,
// joined by `separator`, the last two by `last_separator`.
std::string fault_action_forms(const char *separator, const char *last_separator);

// An action as a rule gave it: its row and its argument as the row read it.
struct fault_action {
    const fault_kind *kind = nullptr;
    unsigned long number = 0; // delay, restart: milliseconds
    std::string name;         // error: the D-Bus error name
    std::string text;         // error: the message; reply: the reply text
    const char *label() const { return kind->name; }
};

// Which calls a rule applies to: calls `from` to `to` of an operation, or
// from the `from`th call on (counted for each operation on its own, from 1).
struct fault_selector {
    const operation *op = nullptr; // null: every operation
    unsigned long from = 1;
    unsigned long to = 0; // 0: no last call

    // Reads "OPERATION[@N]" or "OPERATION@N-M"; false with *why when it does
    // not parse.
    bool parse(const std::string &text, std::string *why);
    bool selects(const operation &o, unsigned long n) const {
        return (!op || op == &o) && n >= from && (!to || n <= to);
    }
};

class fault_plan {
public:
    // Adds the rule `text` (SELECTOR=ACTION); false, with *why saying what
    // is wrong, when it does not parse.
    bool add(const char *text, std::string *why);

    // The action for call number `n` (from 1) of `op`, null for none: of the
    // rules for `op` that select it, the last given; else likewise of the
    // rules for every operation.
    const fault_action *find(const operation &op, unsigned long n) const;

private:
    struct rule {
        fault_selector selector;
        fault_action action;
    };
    std::vector<rule> rules_;
};

// The faults of a plan around another answer source: a call a rule applies
// to is answered by its action, every other goes to the inner source.
class fault_source : public answer_source {
public:
    // `plan`, `inner` and `host` outlive the source; `verbose` logs why a
    // call is not delayed.
    fault_source(const fault_plan &plan, answer_source &inner, source_host &host, bool verbose = false);
    ~fault_source() override;
    fault_source(const fault_source &) = delete;
    fault_source &operator=(const fault_source &) = delete;

    void answer(call c, completion done) override;
    void caller_left(const std::string &caller) override;
    bool answers_after_caller_left() const override { return inner_.answers_after_caller_left(); }
    void drop_pending() override;
    void restarted() override { inner_.restarted(); }

    // For the actions: the inner source answers, now or after `usec`
    // microseconds from a timer of the loop (other calls are served
    // meanwhile, and the call takes effect when it is answered). The delayed
    // calls hold at most max_delayed_calls calls and max_delayed_bytes of
    // requests in all; a call past either is passed on at once.
    void pass_on(call c, completion done) { inner_.answer(std::move(c), std::move(done)); }
    void pass_on_after(uint64_t usec, call c, completion done);

    static constexpr size_t max_delayed_calls = 4096;
    static constexpr size_t max_delayed_bytes = 16 * 1024 * 1024;

private:
    struct delayed {
        fault_source *self;
        call c;
        completion done;
        tools::event_source_ptr timer;
    };
    static int on_delay_over(sd_event_source *, uint64_t, void *userdata);

    const fault_plan &plan_;
    answer_source &inner_;
    source_host &host_;
    std::vector<unsigned long> calls_; // of each operation, by its index in operations[]
    std::list<delayed> delayed_;
    size_t delayed_bytes_ = 0; // of the delayed calls' requests
    bool verbose_;
};

} // namespace standin
