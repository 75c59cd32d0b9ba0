// Entries held back while the catalogue is read, then written or dropped.
// Runs in the sandbox: /var/log is private there.
#include "check_new_firmware.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using test_support::log_entries;

// Logs on behalf of another function, as the catalogue walk does; gives
// the line it logged from.
int log_from_helper(const char *text)
{
    UPDATER_LOG_AS("Get_New_Fw_Info", "helper %s", text);
    return __LINE__ - 1;
}

class LogHold : public ::testing::Test {
protected:
    void SetUp() override { unlink(updater_log_path); }
};

TEST_F(LogHold, ReleaseWritesHeldEntriesInOrderWithTheirOwnFunctionAndLine)
{
    updater_log_hold held{1024};
    UPDATER_LOG("first %d", 1);
    const int first_line = __LINE__ - 1;
    const int helper_line = log_from_helper("second");
    EXPECT_EQ(log_entries(), std::vector<std::string>{});

    held.release();
    UPDATER_LOG("after");
    const int after_line = __LINE__ - 1;
    const std::string test = __func__;
    EXPECT_EQ(log_entries(),
              (std::vector<std::string>{test + " " + std::to_string(first_line) + ": first 1",
                                        "Get_New_Fw_Info " + std::to_string(helper_line) +
                                            ": helper second",
                                        test + " " + std::to_string(after_line) + ": after"}));
}

TEST_F(LogHold, EntriesStillHeldWhenTheHoldGoesAreDropped)
{
    {
        updater_log_hold held{1024};
        UPDATER_LOG("dropped");
    }
    UPDATER_LOG("written");
    ASSERT_EQ(log_entries().size(), 1u);
    EXPECT_NE(log_entries()[0].find(": written"), std::string::npos);
}

TEST_F(LogHold, MoreThanTheLimitDropsEverythingHeldAndSaysSo)
{
    updater_log_hold held{1024};
    UPDATER_LOG("%s", std::string(100, 'a').c_str());
    EXPECT_FALSE(held.overflowed());
    UPDATER_LOG("%s", std::string(1000, 'b').c_str());
    EXPECT_TRUE(held.overflowed());
    UPDATER_LOG("short");
    held.release();
    EXPECT_EQ(log_entries(), std::vector<std::string>{});
}

} // namespace
