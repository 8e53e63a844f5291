#include "notice.h"

#include "common.h"

namespace standin {

namespace {

constexpr uint64_t quiet_usec = 1000000;

} // namespace

void notice::happened(const std::string &line) {
    int enabled = SD_EVENT_OFF;
    if (timer_ && sd_event_source_get_enabled(timer_.get(), &enabled) >= 0 && enabled != SD_EVENT_OFF) {
        unsaid_++;
        return;
    }
    tools::diagnostic("%s", line.c_str());
    // Without a timer every event is said: more lines, nothing lost.
    if (timer_) {
        if (sd_event_source_set_time_relative(timer_.get(), quiet_usec) >= 0)
            sd_event_source_set_enabled(timer_.get(), SD_EVENT_ONESHOT);
    } else {
        sd_event_add_time_relative(event_, tools::out(timer_), CLOCK_MONOTONIC, quiet_usec, 0, on_second_over, this);
    }
}

void notice::flush() {
    if (unsaid_ > 0)
        tools::diagnostic("%lu more %s", unsaid_, (unsaid_ == 1 ? one_ : many_).c_str());
    unsaid_ = 0;
}

// The second after a line is over: the events of that second are said, and
// the next second is counted again, until one passes without an event.
int notice::on_second_over(sd_event_source *source, uint64_t, void *userdata) {
    auto *self = static_cast<notice *>(userdata);
    if (self->unsaid_ == 0)
        return 0; // oneshot: off until the next event
    self->flush();
    if (sd_event_source_set_time_relative(source, quiet_usec) >= 0)
        sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
    return 0;
}

} // namespace standin
