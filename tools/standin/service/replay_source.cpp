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

outcome replay_source::recorded_outcome(const recorded_line &entry) const {
    outcome o;
    switch (entry.outcome) {
    case recorded_line::answer::reply:
        o = outcome::reply(entry.reply, !settings_.verbose || reports_success(entry.reply.c_str()));
        break;
    case recorded_line::answer::error:
        o = outcome::error(entry.error_name, entry.error_message);
        break;
    case recorded_line::answer::fault:
        o = outcome::of(entry.fault == "exit"         ? outcome::kind::exit
                        : entry.fault == "not-string" ? outcome::kind::not_string
                                                      : outcome::kind::no_reply);
        break;
    case recorded_line::answer::unanswered: // it got nothing then either
        o = outcome::of(outcome::kind::no_reply);
        break;
    }
    // As recorded: a fault's answer stays marked as one in a new recording.
    if (!entry.fault.empty())
        o.fault = entry.fault.c_str();
    return o;
}

void replay_source::answer(call c, completion done) {
    const recorded_line *entry = index_.take(*c.op, c.request.c_str());
    if (entry) {
        if (settings_.timing && entry->has_ms && entry->ms > 0)
            answer_later(*entry, c, std::move(done));
        else
            done(recorded_outcome(*entry));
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
    done(outcome::error(not_recorded,
                        std::string(c.op->name) + ": no unused recorded call matches this request"));
}

// Answers after the recorded time from a timer of the loop, so that other
// callers are served meanwhile.
void replay_source::answer_later(const recorded_line &entry, const call &c, completion done) {
    timed_.push_back({this, c.caller, recorded_outcome(entry), std::move(done), nullptr});
    timed &t = timed_.back();
    uint64_t now = 0;
    int r = sd_event_now(host_.event(), CLOCK_MONOTONIC, &now);
    // An accuracy of 1 ms: the default would let the loop fire up to 250 ms late.
    if (r >= 0)
        r = sd_event_add_time(host_.event(), &t.timer, CLOCK_MONOTONIC,
                              now + static_cast<uint64_t>(entry.ms * 1000), 1000, on_time, &t);
    if (r >= 0)
        return;
    tools::diagnostic("cannot wait the recorded time: %s", strerror(-r));
    outcome o = std::move(t.o);
    completion late = std::move(t.done);
    timed_.pop_back();
    late(std::move(o));
}

int replay_source::on_time(sd_event_source *, uint64_t, void *userdata) {
    auto *t = static_cast<timed *>(userdata);
    replay_source *self = t->self;
    outcome o = std::move(t->o);
    completion done = std::move(t->done);
    sd_event_source_unref(t->timer);
    for (auto i = self->timed_.begin(); i != self->timed_.end(); ++i)
        if (&*i == t) {
            self->timed_.erase(i);
            break;
        }
    done(std::move(o));
    return 0;
}

void replay_source::caller_left(const std::string &caller) {
    for (auto i = timed_.begin(); i != timed_.end();) {
        if (i->caller != caller) {
            ++i;
            continue;
        }
        sd_event_source_unref(i->timer);
        i = timed_.erase(i);
    }
}

void replay_source::drop_pending() {
    for (timed &t : timed_)
        sd_event_source_unref(t.timer);
    timed_.clear();
}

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
