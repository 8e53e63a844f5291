// A message body as JSON and back, in-process: a body built from JSON reads
// back as the same JSON, and its length is the one D-Bus marshals.
#include "message_body.h"
#include "row_name.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <systemd/sd-bus.h>

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using quendra_test::row_name;

namespace {

struct Body {
    const char *name;
    const char *signature;
    const char *values;
    size_t size; // as D-Bus marshals it, from an 8-aligned start
};
void PrintTo(const Body &row, std::ostream *os) { *os << row.name; }

const Body bodies[] = {
    {"Nothing", "", "[]", 0},
    {"OneString", "s", R"(["abc"])", 4 + 3 + 1},
    {"TwoStrings", "ss", R"(["a", "bc"])", 6 + 2 + 7}, // the second aligned to 4
    {"AByteThenAnInt64", "yx", "[1, -2]", 1 + 7 + 8},
    {"EveryBasicType", "ybnqiuxtdsog",
     R"([255, true, -32768, 65535, -2147483648, 4294967295, -9223372036854775808, "18446744073709551615",
         "Infinity", "", "/", "a{sv}"])",
     // y@0, b@4, n@8, q@10, i@12, u@16, x@24, t@32, d@40, s@48 (5), o@56 (6), g@62 (7)
     69},
    {"AnEmptyArrayOfStructs", "a(yt)", "[[]]", 8},               // the length, then padding to 8
    {"AnArrayOfStructs", "a(yt)", "[[[1, 2], [3, 4]]]", 8 + 16 + 16},
    {"ADictionary", "a{sv}", R"([[["k", ["i", 7]]]])", 24}, // k at 8, "i" at 14, the int at 20
    {"NestedVariants", "v", R"([["v", ["as", ["x"]]]])", 3 + 3 + 2 + 4 + 6},
    {"DoublesNotFinite", "ddd", R"(["NaN", "-Infinity", 0.5])", 24},
    {"AnIntegerAsADouble", "d", "[3]", 8},
};

// A connection that is never used for a call: sd-bus builds messages only on
// a started one.
class MessageBody : public ::testing::TestWithParam<Body> {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        ASSERT_GE(sd_bus_new(&bus_), 0);
        ASSERT_GE(sd_bus_set_fd(bus_, fds_[0], fds_[0]), 0);
        ASSERT_GE(sd_bus_start(bus_), 0);
    }
    void TearDown() override {
        sd_bus_close_unref(bus_); // never flushed: nobody authenticates it
        close(fds_[1]);
    }
    sd_bus *bus_ = nullptr;
    int fds_[2] = {-1, -1};
};

TEST_P(MessageBody, IsBuiltFromItsJsonAndReadBackAsTheSame) {
    const Body &row = GetParam();
    json_t *values = json_loads(row.values, 0, nullptr);
    ASSERT_NE(values, nullptr);
    size_t size = 0;
    std::string why;
    EXPECT_TRUE(standin::check_body(row.signature, values, &size, &why)) << why;
    EXPECT_EQ(size, row.size);

    sd_bus_message *m = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(bus_, &m, "a.b", "/a", "a.b", "C"), 0);
    EXPECT_EQ(standin::append_body(m, row.signature, values), 0);
    ASSERT_GE(sd_bus_message_seal(m, 1, 0), 0);
    std::string signature;
    tools::json_ptr read;
    ASSERT_TRUE(standin::read_body(m, &signature, &read, &why)) << why;
    EXPECT_EQ(signature, row.signature);
    // An integer given for a double reads back as the double it became.
    if (strcmp(row.name, "AnIntegerAsADouble") == 0) {
        EXPECT_EQ(json_real_value(json_array_get(read.get(), 0)), 3.0);
    } else {
        char *text = json_dumps(read.get(), JSON_COMPACT);
        EXPECT_TRUE(json_equal(read.get(), values)) << text;
        free(text);
    }
    sd_bus_message_unref(m);
    json_decref(values);
}

INSTANTIATE_TEST_SUITE_P(Bodies, MessageBody, ::testing::ValuesIn(bodies), row_name);

TEST_F(MessageBody, HoldingAFileDescriptorIsNotRead) {
    sd_bus_message *m = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(bus_, &m, "a.b", "/a", "a.b", "C"), 0);
    ASSERT_GE(sd_bus_message_append(m, "sh", "x", fds_[1]), 0);
    ASSERT_GE(sd_bus_message_seal(m, 1, 0), 0);
    std::string signature, why;
    tools::json_ptr read;
    EXPECT_FALSE(standin::read_body(m, &signature, &read, &why));
    EXPECT_EQ(why, "it holds a file descriptor, which a recording cannot hold");
    sd_bus_message_unref(m);
}

// A recording writes its numbers with 15 digits: a double they do not hold
// is kept as the string of its 17, and sent again as the same double.
TEST_F(MessageBody, ADoubleComesBackExactlyThroughTheRecordingsText) {
    const double doubles[] = {0.1 + 0.2, 0.5, -0.0, 1e300, 5e-324};
    sd_bus_message *m = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(bus_, &m, "a.b", "/a", "a.b", "C"), 0);
    for (double d : doubles)
        ASSERT_GE(sd_bus_message_append(m, "d", d), 0);
    ASSERT_GE(sd_bus_message_seal(m, 1, 0), 0);
    std::string signature, why;
    tools::json_ptr read;
    ASSERT_TRUE(standin::read_body(m, &signature, &read, &why)) << why;
    sd_bus_message_unref(m);
    EXPECT_STREQ(json_string_value(json_array_get(read.get(), 0)), "0.30000000000000004");
    EXPECT_TRUE(json_is_real(json_array_get(read.get(), 1)));

    char *text = json_dumps(read.get(), JSON_COMPACT | JSON_REAL_PRECISION(15));
    tools::json_ptr again(json_loads(text, 0, nullptr));
    free(text);
    ASSERT_GE(sd_bus_message_new_method_call(bus_, &m, "a.b", "/a", "a.b", "C"), 0);
    ASSERT_EQ(standin::append_body(m, "ddddd", again.get()), 0);
    ASSERT_GE(sd_bus_message_seal(m, 1, 0), 0);
    ASSERT_GE(sd_bus_message_rewind(m, true), 0);
    for (double d : doubles) {
        double back = 1;
        ASSERT_GE(sd_bus_message_read(m, "d", &back), 0);
        EXPECT_EQ(memcmp(&back, &d, sizeof d), 0) << d;
    }
    sd_bus_message_unref(m);
}

TEST(Signature, IsCheckedAsDBusChecksIt) {
    const struct {
        const char *text;
        bool valid, single;
    } signatures[] = {
        {"", true, false},       {"a{sv}", true, true},  {"(i(ss)v)", true, true}, {"ss", true, false},
        {"a", false, false},     {"()", false, false},   {"a{vs}", false, false},  {"{sv}", false, false},
        {"(i", false, false},    {"z", false, false},    {"a{s}", false, false},   {"a{sss}", false, false},
        {"i)", false, false},
    };
    for (const auto &s : signatures) {
        SCOPED_TRACE(s.text);
        EXPECT_EQ(standin::is_signature(s.text, strlen(s.text), false), s.valid);
        EXPECT_EQ(standin::is_signature(s.text, strlen(s.text), true), s.single);
    }
    // 32 arrays deep, but not 33; 255 bytes, but not 256.
    const std::string deep(32, 'a'), deeper(33, 'a');
    EXPECT_TRUE(standin::is_signature((deep + "y").c_str(), 33, true));
    EXPECT_FALSE(standin::is_signature((deeper + "y").c_str(), 34, true));
    EXPECT_TRUE(standin::is_signature(std::string(255, 'y').c_str(), 255, false));
    EXPECT_FALSE(standin::is_signature(std::string(256, 'y').c_str(), 256, false));
}

} // namespace
