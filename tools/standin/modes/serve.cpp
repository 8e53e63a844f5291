#include "serve.h"

#include "common.h"
#include "device.h"
#include "files.h"
#include "recording.h"
#include "run.h"
#include "service.h"
#include "sources.h"

#include <signal.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace standin {

namespace {

using tools::diagnostic;
using tools::usage_error;

int on_signal(sd_event_source *source, const struct signalfd_siginfo *si, void *userdata) {
    if (userdata) // --run: the signal is for COMMAND first
        return static_cast<command_run *>(userdata)->on_signal(source, si);
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

// Writes --dump-state's file; false after saying why it could not.
bool dump_state(const settings &s, const device &model) {
    std::string why;
    if (!s.dump_path || dump_state_file(s.dump_path, model, &why))
        return true;
    diagnostic("cannot write the state to %s: %s", s.dump_path, why.c_str());
    return false;
}

// Serves the bus until the loop ends; returns the stand-in's own status, with
// *serving set once the name was owned. Everything of the bus is closed when
// it returns.
int serve_bus(const settings &s, device &model, const std::vector<recorded_line> &replayed, recording &record,
              command_run &run, bool *serving) {
    const bool under_run = s.action == mode::run;
    service_settings settings;
    settings.verbose = s.verbose;
    settings.record = record.active() ? &record : nullptr;
    settings.record_path = s.record_path;
    settings.under_run = under_run;
    settings.left_bus = [&] { dump_state(s, model); };
    if (under_run)
        settings.back_on_bus = [&run](sd_bus *bus) { run.watch_connection(bus); };
    service host(std::move(settings));
    if (!host.watch_signals(on_signal, under_run ? &run : nullptr))
        return tools::exit_service_error;
    if (under_run && !run.start_bus())
        return tools::exit_service_error;
    const bool connected = under_run ? host.connect(tools::bus_kind::address, run.address())
                                     : host.connect(s.bus.kind, s.bus.where);
    if (!connected)
        return tools::exit_service_error;
    mode_source answers(s, model, replayed, host);
    int status = answers.start(host.bus());
    if (status != tools::exit_ok)
        return status;
    run.command_done = [&answers] { answers.command_done(); };
    fault_source faults(s.faults, answers.source(), host, s.verbose);
    if (!host.serve(faults))
        return tools::exit_service_error;
    *serving = true;
    if (under_run) { // standard output is COMMAND's
        if (!run.start_command(host.event(), host.bus()))
            return tools::exit_service_error;
    } else {
        puts("ready");
        tools::flush_stdout();
    }
    return answers.finish(host.loop());
}

// Opens the files the settings name; -1 to go on, else the exit status (a
// bad one is a usage error, before any bus is touched).
int open_files(const settings &s, device &model, std::vector<recorded_line> *replayed, recording &record) {
    std::string why;
    if (s.state_path && !load_state_file(s.state_path, model, &why))
        return usage_error("--state %s: %s", s.state_path, why.c_str());
    if (s.dump_path && !can_write_state_file(s.dump_path, &why))
        return usage_error("--dump-state %s: cannot write there: %s", s.dump_path, why.c_str());
    if (s.replay_path && !read_recording(s.replay_path, replayed, &why))
        return usage_error("--replay %s: %s", s.replay_path, why.c_str());
    if (s.record_path && !record.open(s.record_path, &why))
        return usage_error("--record %s: %s", s.record_path, why.c_str());
    // A recording appended to a state file would make it unreadable; loading
    // a state and saving it back to the same file is fine.
    for (const char *path : {s.state_path, s.dump_path})
        if (path && record.is(path)) {
            record.abandon(s.record_path);
            return usage_error("--record %s: the same file as %s %s", s.record_path,
                               path == s.state_path ? "--state" : "--dump-state", path);
        }
    if (record.readable_by_others())
        diagnostic("--record %s: others can read this file, and the requests recorded may carry secrets",
                   s.record_path);
    return -1;
}

} // namespace

int serve(const settings &s) {
    device model;
    recording record;
    std::vector<recorded_line> replayed;
    int status = open_files(s, model, &replayed, record);
    if (status >= 0)
        return status;
    command_run run;
    if (s.action == mode::run && !run.prepare(s.args, s.run_bus))
        return tools::exit_service_error;

    // The signals arrive through the event loop; blocked first so none is lost.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // Past a file-size limit a write fails (reported, the line cut off)
    // instead of the signal ending the stand-in; COMMAND keeps the mask it had.
    sigaddset(&mask, SIGXFSZ);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    // Under --run SIGPIPE is blocked and watched (a kill -PIPE ends the run);
    // else ignored: either way a write to a closed pipe only fails.
    if (s.action != mode::run)
        signal(SIGPIPE, SIG_IGN);

    bool serving = false;
    status = serve_bus(s, model, replayed, record, run, &serving);
    run.command_done = nullptr; // it named what serve_bus() held
    if (serving && !dump_state(s, model) && status == tools::exit_ok)
        status = tools::exit_service_error;
    return run.finish(status);
}

} // namespace standin
