// The blocking call on sdbus-c++: a proxy on a connection of its own to the
// same bus, borrowed by the proxy so that no event-loop thread is started.
#include "common.h"

#include <sdbus-c++/sdbus-c++.h>
#include <stdio.h>

#include <memory>
#include <string>

namespace {

// Runs blocking calls through one proxy as a single bench_run() case, keeping the size of the
// latest reply for main() to compare with --size. Failures inside a batch become -1, while
// failures during setup are caught in main(); both end in exit status 1.
struct state {
    sdbus::IProxy *proxy;
    size_t reply_bytes = 0;
};

int call_sdbuscpp(void *p, long calls) {
    auto *s = static_cast<state *>(p);
    try {
        for (long i = 0; i < calls; i++) {
            std::string reply;
            // The chain only builds the message until storeResultsTo(), which sends it, waits and
            // unpacks the reply, throwing sdbus::Error on failure.
            s->proxy->callMethod(BENCH_MEMBER)
                .onInterface(BENCH_INTERFACE)
                .withArguments(std::string(BENCH_REQUEST))
                .storeResultsTo(reply);
            s->reply_bytes = reply.size();
        }
        return 0;
    } catch (const sdbus::Error &e) {
        // Caught here so that no sdbus::Error unwinds through bench_run().
        fprintf(stderr, "quendra-bench-sdbuscpp: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
        return -1;
    }
}

} // namespace

int main(int argc, char **argv) {
    bench_options opt;
    bench_parse(argc, argv, &opt, "sdbus-c++");
    if (!opt.address) {
        fprintf(stderr, "quendra-bench-sdbuscpp: no --address and no DBUS_SESSION_BUS_ADDRESS\n");
        return 64;
    }
    opt.window = 0;
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(opt.address);
        // The proxy keeps a reference to the connection, so it is declared after it and destroyed
        // first.
        auto proxy = sdbus::createProxy(*connection, BENCH_SERVICE, BENCH_PATH);
        state s{proxy.get()};
        bench_case c{};
        c.mode = "sdbus-c++";
        c.run = call_sdbuscpp;
        c.state = &s;
        int r = bench_run(&opt, &c, 1);
        // Checked only after a successful run: a failed first call would leave 0 here.
        if (r >= 0 && s.reply_bytes != opt.size) {
            fprintf(stderr, "quendra-bench-sdbuscpp: replies have %zu bytes, not --size %zu\n",
                    s.reply_bytes, opt.size);
            r = -1;
        }
        if (r >= 0)
            bench_report(&opt, &c, 1);
        return r < 0 ? 1 : 0;
    } catch (const sdbus::Error &e) {
        fprintf(stderr, "quendra-bench-sdbuscpp: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
        return 1;
    }
}
