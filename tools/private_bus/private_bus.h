// A private dbus-daemon: a new folder of its own holding the socket, the
// configuration (from private-bus.conf.in, the one configuration of every
// private bus of the project: --run's, the tests' fixture's and, through the
// same file, the scripts') and the daemon's log. The daemon runs in a session
// of its own, so that a Ctrl-C on the terminal does not end the bus under
// what still needs it, and dies with the process that started it.
#pragma once

#include <sys/types.h>

#include <string>

namespace standin {

class private_bus {
public:
    private_bus() = default;
    private_bus(const private_bus &) = delete;
    private_bus &operator=(const private_bus &) = delete;
    ~private_bus() { stop(); }

    // Starts the daemon in a new folder PREFIX-XXXXXX under the folder
    // `base` (made absolute, so that the address holds wherever a client
    // changes to), or, after kill_now(), in the same folder again. Waits for
    // the daemon's address (at most 10 s). False with *why saying what
    // failed; stop() then removes what was made. `policy_rules`, when
    // given, end the configuration's default policy (a test's bus that
    // denies what a device's may: <deny own="..."/>).
    bool start(const char *base, const char *prefix, std::string *why,
               const std::string &policy_rules = "");

    // Before start(): the daemon runs with the machine's stock configuration
    // for a bus of `type` ("session", "system"), listening on the folder's
    // socket, in place of the project's own: a test's bus of another policy.
    void use_stock_configuration(const char *type) { stock_ = type; }

    const std::string &address() const { return address_; }
    const std::string &folder() const { return folder_; }
    pid_t pid() const { return pid_; } // -1 when not running

    // The daemon was reaped elsewhere (a waitpid(-1) loop): its pid is not
    // this bus's any more.
    void reaped() { pid_ = -1; }
    // Ends the daemon at once (SIGKILL), as a crash would; the folder stays
    // for start().
    void kill_now();
    // Ends the daemon and removes the folder. SIGKILL it is: a private bus
    // keeps nothing worth an orderly end, which would only spend the time of
    // freeing the daemon's memory, at every run of a sweep. False with *why
    // (when given) when the folder could not be removed.
    bool stop(std::string *why = nullptr);

private:
    bool make_folder(const char *base, const char *prefix, const std::string &policy_rules,
                     std::string *why);
    bool launch(std::string *why);

    const char *stock_ = nullptr;
    std::string folder_;
    std::string address_;
    pid_t pid_ = -1;
};

} // namespace standin
