// The name of each row of a TEST_P table: its `name` member. Apart from the
// fixture, for the in-process tests that start no bus.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace quendra_test {

struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row> &info) const {
        return info.param.name;
    }
};
constexpr RowName row_name{};

} // namespace quendra_test
