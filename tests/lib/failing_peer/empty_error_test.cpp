// A failed blocking call whose error sd-bus left empty still logs its one line,
// with the placeholder for the missing name and message. Runs with
// empty_error.c preloaded.
#include "fixture.h"

#include <quendra.h>

#include <dlfcn.h>

using namespace quendra_test;

namespace {

TEST_F(QuendraTest, AFailureWithAnEmptyErrorPrintsThePlaceholders) {
    auto *failed = static_cast<unsigned *>(dlsym(RTLD_DEFAULT, "quendra_test_empty_errors"));
    ASSERT_NE(failed, nullptr) << "run with the interposer in LD_PRELOAD";
    const unsigned before = *failed;

    EXPECT_EQ(quendra_template(bus, "{}", "com.zelvo.Quendra", "FailWithoutError"), nullptr);
    EXPECT_EQ(*failed, before + 1) << "the library's call did not reach the interposer";
    expect_one_line(G_LOG_LEVEL_WARNING, "Failed to call dbus method com.zelvo.Quendra/FailWithoutError (-5). "
                                         "Error: (none) : (none) ");

    // Other calls reach the real sd_bus_call.
    log.clear();
    char *reply = com_zelvo_Quendra_DeviceInfo_Get(bus, "{}");
    EXPECT_STREQ(reply, "{\"status\": \"ok\"}");
    g_free(reply);
    expect_no_lines();
}

} // namespace
