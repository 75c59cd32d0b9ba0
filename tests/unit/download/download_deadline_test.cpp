#include "download/download_deadline.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(DownloadDeadline, AMinutePlusTheMissingBytesAtTheLeastRate)
{
    const download_deadline::clock::time_point start{};
    struct look {
        long long ms;
        bool passed;
    };
    struct {
        const char *name;
        std::uint64_t missing;
        std::uint64_t rate;
        std::vector<look> looks;
    } cases[] = {
        {"nothing missing: a minute", 0, 16384, {{59999, false}, {60000, false}, {60001, true}}},
        {"one second's worth", 16384, 16384, {{61000, false}, {61001, true}}},
        {"a part of a second", 8192, 16384, {{60500, false}, {60501, true}}},
        {"1 GiB at 16 KiB/s", 1ULL << 30, 16384,
         {{60000 + 65536000, false}, {60000 + 65536001, true}}},
        {"another rate", 1000000, 1000, {{1060000, false}, {1060001, true}}},
        {"a size near 2^63 stays in range", 9223372036854775807ULL, 16384,
         {{60001, false}, {1000LL * 3600 * 24 * 365 * 50, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        download_deadline deadline{c.missing, start, c.rate};
        for (const look &l : c.looks)
            EXPECT_EQ(deadline.passed(start + milliseconds(l.ms)), l.passed) << l.ms;
    }
}

TEST(DownloadDeadline, CountsWholeSecondsSinceTheStart)
{
    const download_deadline::clock::time_point start{};
    download_deadline deadline{100000, start, 16384};
    EXPECT_EQ(deadline.seconds_at(start), 0);
    EXPECT_EQ(deadline.seconds_at(start + milliseconds(66999)), 66);
    EXPECT_EQ(deadline.seconds_at(start + milliseconds(67000)), 67);
}

TEST(DownloadDeadline, TheBuildsLeastRateIsTheDefault)
{
    const download_deadline::clock::time_point start{};
    download_deadline deadline{least_download_rate * 10, start};
    EXPECT_FALSE(deadline.passed(start + std::chrono::seconds(70)));
    EXPECT_TRUE(deadline.passed(start + std::chrono::seconds(70) + milliseconds(1)));
}

} // namespace
