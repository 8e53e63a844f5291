// --replay with forwarding, as one answer source made of the two: a call that
// matches an unused recorded call is answered from the recording, any other
// goes to the device. The host is told which calls the recording answers, so
// that --record writes only what the device answered: a recording grows by
// the calls it did not hold.
#pragma once

#include "forward_source.h"
#include "replay_source.h"

namespace standin {

class replay_or_forward : public answer_source {
public:
    // All three outlive it.
    replay_or_forward(replay_source &replay, forward_source &forward, source_host &host)
        : replay_(replay), forward_(forward), host_(host) {}

    void answer(call c, completion done) override;
    void caller_left(const std::string &caller) override;
    bool answers_after_caller_left() const override { return forward_.answers_after_caller_left(); }
    void drop_pending() override;

private:
    replay_source &replay_;
    forward_source &forward_;
    source_host &host_;
};

} // namespace standin
