#include "replay_or_forward.h"

namespace standin {

void replay_or_forward::answer(call c, completion done) {
    if (const recorded_line *entry = replay_.take(c)) {
        host_.from_recording(c.id); // before the answer, which may come at once
        replay_.answer_from(*entry, c, std::move(done));
        return;
    }
    forward_.answer(std::move(c), std::move(done));
}

void replay_or_forward::caller_left(const std::string &caller) {
    replay_.caller_left(caller);
    forward_.caller_left(caller);
}

void replay_or_forward::drop_pending() {
    replay_.drop_pending();
    forward_.drop_pending();
}

} // namespace standin
