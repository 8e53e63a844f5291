// quendra-call: calls the audio configuration service through libquendra and
// reports the outcome in its exit status. Parse, then dispatch.
#include "call.h"

#include <string.h>
#include <unistd.h>

namespace call {

namespace {

using tools::exit_call_failed;
using tools::exit_ok;

// mode::call and mode::member: the request checked (read first when it is
// "-"), then the one step on its own connection.
int run_call(session &s) {
    const options &o = *s.o;
    const char *request = o.request ? o.request : "{}";
    text_ptr input;
    int status = exit_ok;
    if (o.request && strcmp(o.request, "-") == 0) {
        size_t length = 0;
        input = read_request(&length);
        request = input.get();
        status = input ? check_request(request, length, false) : exit_call_failed;
    } else if (o.request) {
        status = check_request(request, strlen(request), false);
    }
    tools::bus_ptr bus;
    if (status == exit_ok)
        status = open_bus(o, &bus);
    s.bus = bus.get();
    if (status == exit_ok)
        status = run_step(s, o.one, request);
    return status;
}

int dispatch(const options &o) {
    switch (o.what) {
    case mode::help:
        print_help();
        return exit_ok;
    case mode::version:
        tools::print_version();
        return exit_ok;
    case mode::list:
        print_list();
        return exit_ok;
    case mode::operation_help:
        print_operation_help(*o.one.op);
        return exit_ok;
    case mode::batch:
    case mode::call:
    case mode::member:
    case mode::batch_line: // not a mode of the command line
        break;
    }
    session s;
    s.o = &o;
    catch_log_lines(&s);
    if (o.what != mode::batch)
        return run_call(s);
    tools::bus_ptr bus;
    int status = open_bus(o, &bus);
    s.bus = bus.get();
    return status == exit_ok ? run_batch(s) : status;
}

} // namespace

} // namespace call

int main(int argc, char **argv) {
    tools::init("quendra-call");
    call::options o;
    int status = call::parse_command_line(argc, argv, &o);
    if (status < 0) {
        o.terminal = isatty(STDOUT_FILENO) == 1;
        status = call::dispatch(o);
    }
    return tools::finish_stdout(status);
}
