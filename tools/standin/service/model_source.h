// The device model as an answer source: answers every call at once from the
// in-memory device, and ends the device's ownership when its owner leaves the
// bus.
#pragma once

#include "device.h"
#include "source.h"

namespace standin {

class model_source : public answer_source {
public:
    // `dev` and `host` outlive the source; `verbose` logs the changes of
    // ownership. `dev` holds the state the device starts with (--state's).
    model_source(device &dev, source_host &host, bool verbose);
    ~model_source() override;
    model_source(const model_source &) = delete;
    model_source &operator=(const model_source &) = delete;

    void answer(call c, completion done) override;
    void caller_left(const std::string &caller) override;
    void restarted() override;

private:
    device &device_;
    json_ptr start_; // the device's state when the source was made: what a restart brings back
    source_host &host_;
    bool verbose_;
};

} // namespace standin
