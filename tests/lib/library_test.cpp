// The header's declarations, compiled in C99, C11, C++11 and C++17, all reach
// the library's exported symbols.
#include <gtest/gtest.h>

#include <quendra.h>

#include <dlfcn.h>

using template_fn = char *(*)(sd_bus *, const char *, const char *, const char *);

extern "C" template_fn header_c99();
extern "C" template_fn header_c11();
extern "C" template_fn header_cxx11();
extern "C" template_fn header_cxx17();

TEST(PublicHeader, EveryLanguageReachesTheSymbolTemplate) {
    void *exported = dlsym(RTLD_DEFAULT, "template");
    ASSERT_NE(exported, nullptr);
    for (template_fn fn : {header_c99(), header_c11(), header_cxx11(), header_cxx17()})
        EXPECT_EQ(reinterpret_cast<void *>(fn), exported);
}
