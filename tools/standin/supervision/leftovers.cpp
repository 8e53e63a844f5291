#include "leftovers.h"

#include "holders.h"
#include "numbers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace standin {

namespace {

struct process_info {
    pid_t ppid;
    char state;
};

// The parent and state of `pid` from /proc; false when it is gone.
bool read_stat(pid_t pid, process_info *ret) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    tools::fd_holder fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char buf[512];
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // "pid (comm) state ppid ...", where comm may hold anything.
    const char *after = strrchr(buf, ')');
    int ppid = 0;
    if (!after || sscanf(after + 1, " %c %d", &ret->state, &ppid) != 2)
        return false;
    ret->ppid = static_cast<pid_t>(ppid);
    return true;
}

// Appends the numbers of a directory's entries that are numbers.
void numbered_entries(const char *path, std::vector<pid_t> *out) {
    std::unique_ptr<DIR, tools::releaser<closedir>> dir(opendir(path));
    if (!dir)
        return;
    while (struct dirent *entry = readdir(dir.get())) {
        unsigned long n = 0;
        if (tools::parse_number(entry->d_name, 1, INT32_MAX, &n))
            out->push_back(static_cast<pid_t>(n));
    }
}

// The children of `pid` as its threads' "children" files list them; false
// when the kernel has no such files.
bool children_of(pid_t pid, std::vector<pid_t> *out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/task", static_cast<long>(pid));
    std::vector<pid_t> threads;
    numbered_entries(path, &threads);
    bool any = false;
    for (pid_t tid : threads) {
        snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", static_cast<long>(pid),
                 static_cast<long>(tid));
        tools::fd_holder fd(open(path, O_RDONLY | O_CLOEXEC));
        if (!fd)
            continue;
        any = true;
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd.get(), buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        // Each id followed by a space; one the kernel never hands out is skipped.
        for (size_t at = 0, next = 0; at < text.size(); at = next + 1) {
            next = std::min(text.find_first_of(" \n", at), text.size());
            unsigned long child = 0;
            if (tools::parse_number(text.data() + at, next - at, 1, INT32_MAX, &child))
                out->push_back(static_cast<pid_t>(child));
        }
    }
    return any;
}

// Every process's parent, from a walk over all of /proc: where the kernel
// lists no children.
std::multimap<pid_t, pid_t> all_children(std::map<pid_t, char> *states) {
    std::vector<pid_t> pids;
    numbered_entries("/proc", &pids);
    std::multimap<pid_t, pid_t> children;
    for (pid_t pid : pids) {
        process_info info;
        if (!read_stat(pid, &info))
            continue;
        children.emplace(info.ppid, pid);
        (*states)[pid] = info.state;
    }
    return children;
}

bool is_live(char state) { return state != 'Z' && state != 'X'; }

// Every live process below `root`, leaving out `spared` and what is below it,
// from all of /proc.
std::vector<pid_t> descendants_from_all(pid_t root, pid_t spared) {
    std::map<pid_t, char> states;
    const std::multimap<pid_t, pid_t> tree = all_children(&states);
    std::vector<pid_t> found, queue = {root};
    while (!queue.empty()) {
        pid_t parent = queue.back();
        queue.pop_back();
        auto range = tree.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == spared)
                continue;
            queue.push_back(it->second); // a zombie's children are still there
            if (is_live(states[it->second]))
                found.push_back(it->second);
        }
    }
    return found;
}

// The same from the tree below `root` alone where the kernel lists each
// thread's children: far fewer files than all of /proc.
std::vector<pid_t> descendants(pid_t root, pid_t spared) {
    std::vector<pid_t> queue;
    if (!children_of(root, &queue))
        return descendants_from_all(root, spared);
    std::vector<pid_t> found;
    while (!queue.empty()) {
        pid_t pid = queue.back();
        queue.pop_back();
        process_info info;
        if (pid == spared || !read_stat(pid, &info))
            continue;
        if (is_live(info.state))
            found.push_back(pid);
        children_of(pid, &queue);
    }
    return found;
}

} // namespace

bool leftovers::signal(int sig, pid_t spared) {
    std::set<pid_t> &sent = sig == SIGKILL ? killed_ : terminated_;
    bool none = true;
    for (pid_t pid : descendants(getpid(), spared)) {
        none = false;
        if (!sent.insert(pid).second)
            continue;
        kill(pid, sig);
        if (sig != SIGKILL)
            kill(pid, SIGCONT);
    }
    return none;
}

} // namespace standin
