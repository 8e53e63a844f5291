// What the test kit's tests share: a stand-in started again with the options
// a test needs, a folder for its files, and small file helpers.
#pragma once

#include "fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quendra_test {

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline int file_mode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A stand-in per test, started again with the options a test needs, and a
// folder for its files.
class Kit : public StandinTest {
protected:
    void SetUp() override {
        char dir[] = "/tmp/quendra-kit-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        StandinTest::SetUp();
    }
    void TearDown() override {
        StandinTest::TearDown();
        if (DIR *d = opendir(dir_.c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    unlink((dir_ + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir_.c_str());
    }

    // Stops the fixture's stand-in and starts one with `args`.
    bool restart(const std::vector<std::string> &args) {
        EXPECT_EQ(standin.stop(), 0);
        return start_standin(args);
    }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    std::string dir_;
};

} // namespace quendra_test
