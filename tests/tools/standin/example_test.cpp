// examples/set_receiver.c driven through quendra-standin --run: faults make the
// service fail the way a real one does, the recording shows what the example
// sent and what it was answered, and the dumped state the device it left.
#include "run_fixture.h"

#include <jansson.h>

#include <sstream>
#include <string>
#include <vector>

using namespace quendra_test;

namespace {

struct ExampleCase {
    const char *name;
    Args options;      // for the stand-in, before "--"
    std::string state; // the --state file's text; "" for none
    Args args;         // for the example
    int status;
    std::vector<std::string> recorded; // per line: "OPERATION reply", "... error NAME", "... fault ACTION"
    const char *receivers;             // the dump's "receivers", as JSON
    const char *err;                   // a part of the example's standard error ("" for any)
};
void PrintTo(const ExampleCase &c, std::ostream *os) { *os << c.name; }

const char busy[] = "recv.set=error:com.example.Error.Busy:busy, try again";

const char rx1[] = R"([{"id": "rx-1", "name": "", "address": "239.69.1.1", "port": 5004, "channels": 2,
    "enabled": true, "sink": {"latency_ms": 20, "gain_db": 0.0, "muted": false}}])";

const ExampleCase cases[] = {
    {"RetriesOnceAfterADBusError",
     {"--fault", busy, "--fault", "recv.set@2=delay:0"},
     "",
     {"rx-1", "239.69.1.1"},
     0,
     {"ownership.take reply", "recv.set error com.example.Error.Busy", "recv.set reply"},
     rx1,
     "receiver: no reply; trying once more"},
    {"GivesUpAfterTwoDBusErrors",
     {"--fault", busy},
     "",
     {"rx-1", "239.69.1.1"},
     2,
     {"ownership.take reply", "recv.set error com.example.Error.Busy",
      "recv.set error com.example.Error.Busy"},
     "[]",
     "receiver: no reply again; giving up"},
    {"LeavesTheDeviceAsItWasWhenTheServiceRefuses",
     {},
     R"({"receivers": [{"id": "rx-1", "address": "239.69.1.1", "enabled": true}]})",
     {"rx-1", "not.an.address"},
     1,
     {"ownership.take reply", "recv.set reply"},
     rx1,
     "receiver: refused: member \"address\""},
    {"StopsWhenOwnershipGetsNoReply",
     {"--fault", "ownership.take=not-string"},
     "",
     {"rx-1", "239.69.1.1"},
     2,
     {"ownership.take fault not-string", "ownership.take fault not-string"},
     "[]",
     "ownership: no reply again; giving up"},
};

class SetReceiverExample : public StandinRun, public ::testing::WithParamInterface<ExampleCase> {};

TEST_P(SetReceiverExample, IsSeenThroughTheRecordingAndTheDumpedState) {
    const ExampleCase &c = GetParam();
    const std::string record = work + "/calls.jsonl", dump = work + "/state.json";
    Args options = c.options;
    if (!c.state.empty()) {
        std::ofstream(work + "/start.json") << c.state;
        options.insert(options.end(), {"--state", work + "/start.json"});
    }
    options.insert(options.end(), {"--record", record, "--dump-state", dump});
    Args command = program_command(QUENDRA_EXAMPLE_SET_RECEIVER);
    command.insert(command.end(), c.args.begin(), c.args.end());

    std::string out, err;
    EXPECT_EQ(run_with(options, command, &out, &err), c.status) << err;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;

    // One line per call, all from the example's one connection.
    std::vector<std::string> recorded;
    std::string sender;
    std::istringstream lines(read_file(record));
    for (std::string line; std::getline(lines, line);) {
        json_error_t error;
        json_t *call = json_loads(line.c_str(), 0, &error);
        ASSERT_TRUE(call) << "not JSON: " << line;
        const char *op = json_string_value(json_object_get(call, "operation"));
        const char *left = json_string_value(json_object_get(call, "left"));
        const char *from = left ? left : json_string_value(json_object_get(call, "sender"));
        std::string outcome = left ? "owner" : op ? op : "?";
        if (left)
            outcome += " left";
        else if (json_object_get(call, "reply"))
            outcome += " reply";
        else if (json_t *e = json_object_get(call, "error"))
            outcome += std::string(" error ") + json_string_value(json_object_get(e, "name"));
        else if (json_t *f = json_object_get(call, "fault"))
            outcome += std::string(" fault ") + json_string_value(f);
        recorded.push_back(outcome);
        if (sender.empty() && from)
            sender = from;
        EXPECT_EQ(from ? from : "", sender) << line;
        if (op && std::string(op) == "recv.set") {
            EXPECT_EQ(json_string_value(json_object_get(call, "request")),
                      "{\"id\": \"" + c.args[0] + "\", \"address\": \"" + c.args[1] + "\", \"enabled\": true}");
        }
        json_decref(call);
    }
    // The owner's leaving is recorded when the bus reports it before the run
    // ends, which races with the run noticing that COMMAND exited.
    if (!recorded.empty() && recorded.back() == "owner left")
        recorded.pop_back();
    EXPECT_EQ(recorded, c.recorded);

    json_error_t error;
    json_t *state = json_loads(read_file(dump).c_str(), 0, &error);
    json_t *expected = json_loads(c.receivers, 0, &error);
    ASSERT_TRUE(state) << "the dump is not JSON: " << read_file(dump);
    ASSERT_TRUE(expected);
    json_t *receivers = json_object_get(state, "receivers");
    char *shown = receivers ? json_dumps(receivers, 0) : nullptr;
    EXPECT_TRUE(receivers && json_equal(receivers, expected)) << (shown ? shown : "(no receivers)");
    free(shown);
    json_decref(expected);
    json_decref(state);
}

INSTANTIATE_TEST_SUITE_P(Runs, SetReceiverExample, ::testing::ValuesIn(cases), row_name);

} // namespace
