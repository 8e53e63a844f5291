// An `ssh` first on $PATH that runs systemd-stdio-bridge against a private
// bus, as ssh would run the bridge on a host, so that a connection to a
// host's system bus (sd_bus_open_system_remote) is tested without a network.
#pragma once

#include "process.h"

#include <string>

namespace quendra_test {

// The path of `program` on $PATH, or "".
std::string find_on_path(const std::string &program);

// While it lives, `ssh` bridges to the bus at `bus_address` and fails as ssh
// does for hosts named "unreachable...". It writes the arguments it got to
// `args_file`.
class SshStandIn {
public:
    explicit SshStandIn(const std::string &bus_address);
    ~SshStandIn();
    SshStandIn(const SshStandIn &) = delete;
    SshStandIn &operator=(const SshStandIn &) = delete;

    // The arguments of its latest run.
    std::string args() const;

    std::string bridge; // systemd-stdio-bridge's path, "" when it is not on $PATH
    std::string args_file;

private:
    std::string dir_;
    ScopedEnv env_;
};

} // namespace quendra_test
