#include "outcome.h"

#include "support/updater_log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream file{path, std::ios::binary};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(OutcomeRecord, SaysTimeModeAndResult)
{
    run_outcome outcome;
    outcome.time = 1767225600; // 2026-01-01T00:00:00Z
    outcome.result = run_result::current;
    EXPECT_EQ(outcome_text(outcome), "time=2026-01-01T00:00:00Z\nmode=check\nresult=current\n");
    outcome.download = true;
    outcome.result = run_result::newer;
    EXPECT_EQ(outcome_text(outcome), "time=2026-01-01T00:00:00Z\nmode=download\nresult=newer\n");
    outcome.result = run_result::no_entry;
    EXPECT_EQ(outcome_text(outcome),
              "time=2026-01-01T00:00:00Z\nmode=download\nresult=no-entry\n");
}

TEST(OutcomeRecord, AFailureGivesItsLogTextOnOneLine)
{
    run_outcome outcome;
    outcome.time = 0;
    outcome.result = run_result::failed;
    outcome.failure = "error: catalogue\nforged=1\r\\";
    EXPECT_EQ(outcome_text(outcome), "time=1970-01-01T00:00:00Z\nmode=check\nresult=failed\n"
                                     "failure=error: catalogue\\nforged=1\\r\\\\\n");
    // Only a failed run names a failure.
    outcome.result = run_result::current;
    EXPECT_EQ(outcome_text(outcome).find("failure="), std::string::npos);
}

TEST(OutcomeRecord, IsReplacedWholeAndOwnerOnly)
{
    test_support::temporary_folder made{"outcome"};
    const std::string folder = made.path() + "/state";
    run_outcome outcome;
    outcome.result = run_result::failed;
    outcome.failure = "error: a long failure text that the next record does not keep";
    ASSERT_EQ(save_outcome(folder, outcome), std::nullopt);
    outcome.result = run_result::newer;
    ASSERT_EQ(save_outcome(folder, outcome), std::nullopt);
    const std::string path = folder + "/" + outcome_file_name;
    EXPECT_EQ(read_file(path), outcome_text(outcome));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Nothing left beside it.
    EXPECT_EQ(read_file(path + ".new"), "");
}

TEST(OutcomeRecord, IsNotWrittenWhereRootDoesNotControlTheFolder)
{
    test_support::temporary_folder made{"outcome"};
    const std::string folder = made.path() + "/state";
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    std::optional<std::string> failed = save_outcome(folder, run_outcome{});
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("not trusted"), std::string::npos) << *failed;
    struct stat st {};
    EXPECT_NE(stat((folder + "/" + outcome_file_name).c_str(), &st), 0);
}

TEST(LastFailureEntry, IsTheLastFailureWrittenToTheLog)
{
    forget_last_failure_entry();
    UPDATER_LOG("download %s to %s success", "a", "b");
    EXPECT_EQ(last_failure_entry(), "");
    UPDATER_LOG("error: cmd %s", "curl\nforged");
    UPDATER_LOG("online_build_num = %s", "1");
    EXPECT_EQ(last_failure_entry(), "error: cmd curl\\nforged");
    UPDATER_LOG("download failed: no file %s", "x");
    EXPECT_EQ(last_failure_entry(), "download failed: no file x");
    {
        // A held entry that is dropped was never written.
        updater_log_hold hold{4096};
        UPDATER_LOG("error: held %s", "y");
    }
    EXPECT_EQ(last_failure_entry(), "download failed: no file x");
    forget_last_failure_entry();
    EXPECT_EQ(last_failure_entry(), "");
}

} // namespace
