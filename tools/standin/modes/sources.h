// The one answer source a mode uses, built on the service from the settings:
// the model, the recording (--replay), the device (forwarding), or the
// recording and then the device. Faults wrap whichever it is.
#pragma once

#include "device.h"
#include "forward_source.h"
#include "model_source.h"
#include "modes.h"
#include "recording.h"
#include "replay_or_forward.h"
#include "replay_source.h"
#include "service.h"

#include <memory>
#include <vector>

namespace standin {

class mode_source {
public:
    // `s`, `model`, `replayed` and `host` outlive it; only the parts the
    // settings choose are built.
    mode_source(const settings &s, device &model, const std::vector<recorded_line> &replayed, service &host);
    mode_source(const mode_source &) = delete;
    mode_source &operator=(const mode_source &) = delete;

    answer_source &source() { return *chosen_; }
    // Forwarding's own connection to the device's bus, once `served` is
    // open: exit_ok, else the status after saying why.
    int start(sd_bus *served);
    // Under --run, once COMMAND has ended: forwarding's connections close.
    void command_done();
    // The stand-in's status after the loop ended with `status`: a call that
    // matched no recorded one (without forwarding) fails the run; so does,
    // with --replay-strict, a recorded call that never came.
    int finish(int status) const;

private:
    std::unique_ptr<model_source> model_;
    std::unique_ptr<replay_source> replay_;
    std::unique_ptr<forward_source> forward_;
    std::unique_ptr<replay_or_forward> both_;
    answer_source *chosen_ = nullptr;
    bool strict_ = false;
};

} // namespace standin
