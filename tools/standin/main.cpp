// quendra-standin: serves the device's configuration methods from an
// in-memory model, for trying the library and its users without a device,
// and for testing them: faults on demand, a recording of the calls, a known
// state in and out. The command line is read once, then the mode chosen runs.
#include "common.h"
#include "compare.h"
#include "modes.h"
#include "serve.h"
#include "sweep.h"

namespace {

int run(int argc, char **argv) {
    standin::settings s;
    const int status = standin::read_command_line(argc, argv, &s);
    if (status >= 0)
        return status;
    switch (s.action) {
    case standin::mode::compare:
        return standin::compare_recording(s.compare);
    case standin::mode::sweep:
    case standin::mode::sweep_merge:
        return standin::sweep_main(s.sweep);
    default:
        return standin::serve(s);
    }
}

} // namespace

int main(int argc, char **argv) {
    tools::init("quendra-standin");
    return tools::finish_stdout(run(argc, argv));
}
