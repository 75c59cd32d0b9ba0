#include "download/stall_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::seconds;

TEST(StallWatch, StallsOnlyWhenAWholeWindowGainsLessThanOneKibibyte)
{
    const stall_watch::clock::time_point start{};
    struct measure {
        int second;
        std::uintmax_t bytes;
        bool stalled;
    };
    struct {
        const char *name;
        std::uintmax_t at_start;
        std::vector<measure> measures;
    } cases[] = {
        {"nothing for a window", 0, {{30, 0, false}, {59, 1023, false}, {60, 1023, true}}},
        {"a kibibyte just in time", 0, {{59, 1024, false}, {118, 2047, false}, {119, 2048, false}}},
        {"a trickle of 17 bytes a second", 0, {{20, 340, false}, {40, 680, false}, {60, 1020, true}}},
        {"a partial in place, then nothing", 4096, {{30, 4096, false}, {60, 5119, true}}},
        {"fast, then nothing", 0, {{2, 5000000, false}, {61, 5000000, false}, {62, 5000500, true}}},
        {"files removed meanwhile", 5000, {{50, 10, false}, {100, 10, false}, {110, 10, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        stall_watch watch{c.at_start, start};
        for (const measure &m : c.measures)
            EXPECT_EQ(watch.stalled(m.bytes, start + seconds(m.second)), m.stalled) << m.second;
    }
}

} // namespace
