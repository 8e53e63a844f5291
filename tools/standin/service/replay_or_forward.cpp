#include "replay_or_forward.h"

namespace standin {

void replay_or_forward::answer(call c, completion done) {
    completion replayed = [done](response o) {
        o.from_recording = true;
        done(std::move(o));
    };
    if (!replay_.answer_recorded(c, replayed))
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
