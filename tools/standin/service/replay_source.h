// A recording as the answer source (--replay): each call is answered as the
// first unused recorded call of its operation with the same request was
// answered, never from the model. A call that matches nothing gets the
// stand-in's own error and makes the stand-in fail.
#pragma once

#include "holders.h"
#include "recording.h"
#include "replay_index.h"
#include "source.h"

#include <list>
#include <string>
#include <vector>

namespace standin {

struct replay_settings {
    const char *path = nullptr; // for the diagnostics
    match_mode match = match_mode::json;
    bool timing = false;  // answer after the recorded "ms", from a timer of the loop
    bool verbose = false; // --verbose tells replies that report success from the others
};

class replay_source : public answer_source {
public:
    // `lines` and `host` outlive the source.
    replay_source(const std::vector<recorded_line> &lines, replay_settings settings, source_host &host);
    ~replay_source() override;
    replay_source(const replay_source &) = delete;
    replay_source &operator=(const replay_source &) = delete;

    void answer(call c, completion done) override;
    // The first unused recorded call that matches `c`, now used; null when
    // none does.
    const recorded_line *take(const call &c);
    // Answers `c` through `done` as `entry` (from take()) was answered.
    void answer_from(const recorded_line &entry, const call &c, completion done);
    void caller_left(const std::string &caller) override;
    void drop_pending() override;

    // Whether a call matched no unused entry.
    bool unmatched() const { return unmatched_; }
    // Says in one line how many entries were never used and where the first
    // are; false when there are such entries.
    bool report_unused() const;

private:
    struct timed {
        replay_source *self;
        std::string caller;
        response o;
        completion done;
        tools::event_source_ptr timer;
    };
    static int on_time(sd_event_source *, uint64_t, void *userdata);
    response recorded_response(const recorded_line &entry) const;
    void answer_later(const recorded_line &entry, const call &c, completion done);

    replay_index index_;
    replay_settings settings_;
    source_host &host_;
    std::list<timed> timed_;
    bool unmatched_ = false;
};

} // namespace standin
