#include "model_source.h"

#include "common.h"

namespace standin {

model_source::model_source(device &dev, source_host &host, bool verbose)
    : device_(dev), start_(dev.state()), host_(host), verbose_(verbose) {
    device_.watch_owner = [this](const std::string &name) {
        if (!host_.watch_caller(name))
            return false;
        if (verbose_)
            tools::diagnostic("owned by %s", name.c_str());
        return true;
    };
    device_.unwatch_owner = [this] {
        if (verbose_)
            tools::diagnostic("%s gave the ownership up", device_.owner().c_str());
        host_.unwatch_caller(device_.owner());
    };
}

model_source::~model_source() {
    device_.watch_owner = nullptr;
    device_.unwatch_owner = nullptr;
}

void model_source::answer(call c, completion done) {
    bool ok = false;
    std::string reply =
        device_.answer(*c.op, c.caller.empty() ? nullptr : c.caller.c_str(), c.request.c_str(), &ok);
    done(response::reply(std::move(reply), ok));
}

// Its owner's watch went with the old connection: the ownership ends
// without a word to it, as it does when a device starts.
void model_source::restarted() {
    device_.owner_left();
    std::string why;
    if (!device_.load_state(start_.get(), &why)) // its own state: it loaded once
        tools::diagnostic("cannot start the device again: %s", why.c_str());
}

void model_source::caller_left(const std::string &caller) {
    if (device_.owner().empty() || device_.owner() != caller)
        return;
    if (verbose_)
        tools::diagnostic("owner %s left the bus", caller.c_str());
    device_.owner_left();
    host_.owner_left(caller);
}

} // namespace standin
