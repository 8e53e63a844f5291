#include "replay_source.h"

#include "common.h"

#include <jansson.h>
#include <string.h>

namespace standin {

namespace {

const std::string not_recorded = std::string(standin_error_namespace) + ".NotRecorded";

// How many line numbers a diagnostic lists.
constexpr size_t shown_lines = 10;

// "line 4" or "lines 4, 9, ..." (the dots when `total` is more than listed).
std::string line_list(const std::vector<unsigned long> &lines, size_t total) {
    std::string out = total == 1 ? "line " : "lines ";
    for (unsigned long n : lines)
        out += (n == lines.front() ? "" : ", ") + std::to_string(n);
    if (total > lines.size())
        out += ", ...";
    return out;
}

} // namespace

replay_source::replay_source(const std::vector<recorded_line> &lines, replay_settings settings,
                             source_host &host)
    : index_(lines, settings.match), settings_(settings), host_(host) {}

replay_source::~replay_source() { drop_pending(); }

// As recorded: a fault's answer stays marked as one in a new recording, and
// a call never answered gets nothing now either. One the device answered
// after its caller had left is a call like another: this caller gets it.
response replay_source::recorded_response(const recorded_line &entry) const {
    response o = entry.answered() ? entry.got : response::of(response_kind::no_reply);
    o.caller_gone = false;
    if (o.kind == response_kind::reply)
        o.ok = !settings_.verbose || reports_success(o.text.c_str());
    return o;
}

const recorded_line *replay_source::take(const call &c) { return index_.take(*c.op, c.request); }

void replay_source::answer_from(const recorded_line &entry, const call &c, completion done) {
    if (settings_.timing && entry.has_ms && entry.ms > 0)
        answer_later(entry, c, std::move(done));
    else
        done(recorded_response(entry));
}

void replay_source::answer(call c, completion done) {
    if (const recorded_line *entry = take(c)) {
        answer_from(*entry, c, std::move(done));
        return;
    }
    unmatched_ = true;
    const replay_index::nearby near = index_.nearest(*c.op, shown_lines);
    std::string where;
    if (near.total == 0)
        where = "none recorded";
    else if (near.unused == 0)
        where = std::to_string(near.total) + " recorded, all used";
    else
        where = std::to_string(near.total) + " recorded, " + std::to_string(near.unused) +
                " unused, the nearest at " + line_list(near.lines, near.unused);
    // The request is not shown: it may carry secrets.
    tools::diagnostic("--replay %s: %s: no unused recorded call matches (%s)", settings_.path, c.op->name,
                      where.c_str());
    done(response::error(not_recorded,
                        std::string(c.op->name) + ": no unused recorded call matches this request"));
}

// Answers after the recorded time from a timer of the loop, so that other
// callers are served meanwhile.
void replay_source::answer_later(const recorded_line &entry, const call &c, completion done) {
    timed_.push_back({this, c.caller, recorded_response(entry), std::move(done), {}});
    timed &t = timed_.back();
    uint64_t now = 0;
    int r = sd_event_now(host_.event(), CLOCK_MONOTONIC, &now);
    // An accuracy of 1 ms: the default would let the loop fire up to 250 ms late.
    if (r >= 0)
        r = sd_event_add_time(host_.event(), tools::out(t.timer), CLOCK_MONOTONIC,
                              now + static_cast<uint64_t>(entry.ms * 1000), 1000, on_time, &t);
    if (r >= 0)
        return;
    tools::diagnostic("cannot wait the recorded time: %s", strerror(-r));
    response o = std::move(t.o);
    completion late = std::move(t.done);
    timed_.pop_back();
    late(std::move(o));
}

int replay_source::on_time(sd_event_source *, uint64_t, void *userdata) {
    auto *t = static_cast<timed *>(userdata);
    replay_source *self = t->self;
    response o = std::move(t->o);
    completion done = std::move(t->done);
    for (auto i = self->timed_.begin(); i != self->timed_.end(); ++i)
        if (&*i == t) {
            self->timed_.erase(i);
            break;
        }
    done(std::move(o));
    return 0;
}

// A timed answer whose caller has gone is not sent: the call gets no answer,
// which the service records as unanswered when it keeps the calls of a
// caller that left (beside forwarding).
void replay_source::caller_left(const std::string &caller) {
    for (auto i = timed_.begin(); i != timed_.end();) {
        if (i->caller != caller) {
            ++i;
            continue;
        }
        completion done = std::move(i->done);
        i = timed_.erase(i);
        done(response::of(response_kind::no_reply));
    }
}

void replay_source::drop_pending() { timed_.clear(); }

bool replay_source::report_unused() const {
    std::vector<unsigned long> first;
    const size_t count = index_.unused(&first, shown_lines);
    if (count == 0)
        return true;
    tools::diagnostic("--replay %s: %zu recorded %s never replayed: %s", settings_.path, count,
                      count == 1 ? "call was" : "calls were", line_list(first, count).c_str());
    return false;
}

} // namespace standin
