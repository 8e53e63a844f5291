// One kind of event said on standard error without a line per event: the
// first at once, the ones after it counted and said in one line a second
// later, with their count, for as long as they go on. A flood of refused
// calls gives a line a second, not a line a call.
#pragma once

#include "holders.h"

#include <systemd/sd-event.h>

#include <string>

namespace standin {

class notice {
public:
    // `one` and `many` say what the counted events were, after "N more":
    // notice(e, "call refused: ...", "calls refused: ...") says "1 more call
    // refused: ..." and "2 more calls refused: ...".
    notice(sd_event *event, std::string one, std::string many)
        : event_(event), one_(std::move(one)), many_(std::move(many)) {}
    notice(const notice &) = delete;
    notice &operator=(const notice &) = delete;

    // One event: `line` is said when no line was said in the last second,
    // else the event is counted.
    void happened(const std::string &line);
    // Says the count of events not said yet, if any: the stand-in ends.
    void flush();

private:
    static int on_second_over(sd_event_source *source, uint64_t usec, void *userdata);

    sd_event *event_;
    std::string one_, many_;
    tools::event_source_ptr timer_; // armed for a second after a line
    unsigned long unsaid_ = 0;
};

} // namespace standin
