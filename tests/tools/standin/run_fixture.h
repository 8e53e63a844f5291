// What the tests of quendra-standin --run share: a TMPDIR of the test's own,
// which every run must leave empty and with no process naming it, and the
// helpers that look for what a run left. QUENDRA_STANDIN_PROGRAM names the program.
#pragma once

#include "fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quendra_test {

using Args = std::vector<std::string>;

inline std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

inline void remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string &name : entries(path))
            remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// The processes whose command line holds `text` (dbus-daemon's names the
// folder of its configuration).
inline std::vector<pid_t> processes_naming(const std::string &text) {
    std::vector<pid_t> found;
    for (const std::string &name : entries("/proc")) {
        pid_t pid = atoi(name.c_str());
        if (pid <= 0)
            continue;
        std::string cmdline = read_file("/proc/" + name + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

// The children of `parent` whose command line holds `text`.
inline std::vector<pid_t> children_naming(pid_t parent, const std::string &text) {
    std::vector<pid_t> found;
    for (pid_t pid : processes_naming(text)) {
        // The parent follows the state, after the name's closing parenthesis
        // (the name itself may hold one).
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        char state;
        int ppid;
        if (paren != std::string::npos && sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent)
            found.push_back(pid);
    }
    return found;
}

inline bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Waits, bounded, until `done` holds.
inline bool eventually(const std::function<bool()> &done, int timeout_ms = wait_limit_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

#ifdef QUENDRA_CALL_PROGRAM
// quendra-call as words of a shell command, followed by a blank.
inline std::string call_command() {
    std::string call;
    for (const std::string &word : program_command(QUENDRA_CALL_PROGRAM))
        call += "'" + word + "' ";
    return call;
}
#endif

// TMPDIR is `tmp`, which every run must leave empty; scratch files go to `work`.
class StandinRun : public ::testing::Test {
protected:
    void SetUp() override {
        // A run makes the stand-in the reaper of COMMAND's orphans, which
        // qemu's user mode (the arm64 suite) cannot: it refuses the prctl. The
        // test process, under the same emulator, asks the same question.
        if (starts_a_run() && prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
            GTEST_SKIP() << "this system cannot make a process the reaper of its orphans";
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        char templ[] = "/tmp/quendra-run-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        base = templ;
        tmp = base + "/tmp";
        work = base + "/work";
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        env.set("TMPDIR", tmp.c_str());
    }

    void TearDown() override {
        if (!base.empty()) {
            EXPECT_TRUE(processes_naming(tmp).empty()) << "a process of the run outlived it";
            EXPECT_EQ(entries(tmp), std::vector<std::string>{}) << "the run left files in TMPDIR";
            remove_tree(base);
        }
    }

    virtual bool starts_a_run() const { return true; }

    // quendra-standin --run OPTIONS... -- COMMAND..., with its output captured.
    int run_with(const Args &options, const Args &command, std::string *out, std::string *err,
                 const std::string &input = "") {
        Args argv = {QUENDRA_STANDIN_PROGRAM, "--run"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        return run_command(argv, out, err, input);
    }
    int run(const Args &command, std::string *out, std::string *err, const std::string &input = "") {
        return run_with({}, command, out, err, input);
    }

    std::string base, tmp, work;
    ScopedEnv env; // TMPDIR, until the test ends
};

} // namespace quendra_test
