#include "sources.h"

#include "common.h"

namespace standin {

mode_source::mode_source(const settings &s, device &model, const std::vector<recorded_line> &replayed,
                         service &host)
    : strict_(s.replay_strict) {
    if (s.replay) {
        replay_settings r;
        r.path = s.replay_path;
        r.match = s.replay_match;
        r.timing = s.replay_timing;
        r.verbose = s.verbose;
        replay_.reset(new replay_source(replayed, r, host));
        chosen_ = replay_.get();
    }
    if (s.forward) {
        forward_.reset(new forward_source(s.forwarding, host));
        chosen_ = forward_.get();
    }
    if (replay_ && forward_) {
        both_.reset(new replay_or_forward(*replay_, *forward_, host));
        chosen_ = both_.get();
    }
    if (!chosen_) {
        model_.reset(new model_source(model, host, s.verbose));
        chosen_ = model_.get();
    }
}

int mode_source::start(sd_bus *served) { return forward_ ? forward_->start(served) : tools::exit_ok; }

void mode_source::command_done() {
    if (forward_)
        forward_->stop();
}

int mode_source::finish(int status) const {
    if (!replay_)
        return status;
    const bool all_used = replay_->report_unused();
    if (status == tools::exit_ok && (replay_->unmatched() || (strict_ && !all_used)))
        return tools::exit_service_error;
    return status;
}

} // namespace standin
