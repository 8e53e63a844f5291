// The processes COMMAND left running below the stand-in (which is their
// reaper), found through /proc, and the signals that end them.
#pragma once

#include <sys/types.h>

#include <set>

namespace standin {

class leftovers {
public:
    // Sends `sig` to every process below this one, leaving out `spared` and
    // what runs below it, that has not had `sig` from here yet (SIGTERM comes
    // with a SIGCONT: a stopped process acts on it only once it runs).
    // Zombies do not count: they have ended. True when none is left.
    bool signal(int sig, pid_t spared);

private:
    std::set<pid_t> terminated_, killed_;
};

} // namespace standin
