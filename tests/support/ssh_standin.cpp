/*
 * Writes a shell script named ssh into a new temporary directory and puts that directory first on
 * $PATH, so programs started afterwards run it instead of the real one. The script records its
 * arguments, refuses hosts whose name starts with "unreachable" and otherwise turns into the
 * bridge to the given bus. Destruction deletes the script, the argument file and the directory.
 */
#include "ssh_standin.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quendra_test {

std::string find_on_path(const std::string &program) {
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return dir + "/" + program;
    return "";
}

SshStandIn::SshStandIn(const std::string &bus_address) {
    char dir[] = "/tmp/quendra-ssh-XXXXXX";
    if (!mkdtemp(dir))
        return;
    dir_ = dir;
    args_file = dir_ + "/args";
    bridge = find_on_path("systemd-stdio-bridge");
    FILE *script = fopen((dir_ + "/ssh").c_str(), "w");
    if (!script)
        return;
    fprintf(script,
            "#!/bin/sh\n"
            "echo \"$*\" >'%s'\n"
            "case \"$3\" in unreachable*)\n"
            "    echo \"ssh: Could not resolve hostname $3: Name or service not known\" >&2\n"
            "    exit 255;;\n"
            "esac\n"
            "exec '%s' --bus-path='%s'\n",
            args_file.c_str(), bridge.c_str(), bus_address.c_str());
    // Closing writes out the buffered text; a script still open for writing cannot be executed
    // ("Text file busy").
    fclose(script);
    chmod((dir_ + "/ssh").c_str(), 0755);
    const char *path = getenv("PATH");
    env_.set("PATH", (dir_ + ":" + (path ? path : "/usr/bin:/bin")).c_str());
}

SshStandIn::~SshStandIn() {
    unlink(args_file.c_str());
    unlink((dir_ + "/ssh").c_str());
    rmdir(dir_.c_str());
}

std::string SshStandIn::args() const {
    std::ifstream in(args_file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace quendra_test
