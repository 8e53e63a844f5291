// --replay with forwarding, as one answer source made of the two: a call that
// matches an unused recorded call is answered from the recording, any other
// goes to the device. The replayed answers are marked as such, so that
// --record writes only what the device answered: a recording grows by the
// calls it did not hold.
#pragma once

#include "forward_source.h"
#include "replay_source.h"

namespace standin {

class replay_or_forward : public answer_source {
public:
    // Both outlive it.
    replay_or_forward(replay_source &replay, forward_source &forward) : replay_(replay), forward_(forward) {}

    void answer(call c, completion done) override;
    void caller_left(const std::string &caller) override;
    void drop_pending() override;

private:
    replay_source &replay_;
    forward_source &forward_;
};

} // namespace standin
