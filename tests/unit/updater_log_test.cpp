// The updater log writer. Runs in the sandbox: /var/log is private there.
#include "check_new_firmware.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using test_support::log_text;

TEST(UpdaterLog, LineBreaksInArgumentsAreEscapedAndTheFormatsOwnStay)
{
    // Starting from no file leaves this entry alone in the log, so all that precedes the message
    // below is its prefix.
    unlink(updater_log_path);
    std::string model = "X100\r\nversion = 9.9.9.9";
    char writable[] = "a\nb";
    // The precision of 4 just fits the last text once escaped, when its three bytes have become
    // four.
    UPDATER_LOG("\n%s|%s|%.*s|%d|%lld", model.c_str(), writable, 4, "c\nd", -3, 7LL);
    const std::string text = log_text();
    const std::string message = "\nX100\\r\\nversion = 9.9.9.9|a\\nb|c\\nd|-3|7\n";
    // Without this stop, a log shorter than the message would make the unsigned subtraction below
    // wrap round.
    ASSERT_GT(text.size(), message.size());
    const std::string prefix = text.substr(0, text.size() - message.size());
    EXPECT_EQ(text.substr(prefix.size()), message);
    EXPECT_EQ(prefix.find('\n'), std::string::npos) << prefix;
    // TestBody is the method gtest turns a TEST body into, so it stands here as the logging
    // function's name.
    EXPECT_NE(prefix.find(") TestBody "), std::string::npos) << prefix;
    EXPECT_EQ(prefix.substr(prefix.size() - 2), ": ") << prefix;
}

TEST(UpdaterLog, EscapedTextKeepsEverythingElse)
{
    // A backslash already in the text is not doubled, so a logged \n may be a line break or those
    // two characters.
    EXPECT_EQ(log_escaped("tab\there \\n \x01\xff"), "tab\there \\n \x01\xff");
    EXPECT_EQ(log_escaped("\r\n\n"), "\\r\\n\\n");
    EXPECT_EQ(log_escaped(""), "");
    EXPECT_EQ(log_escaped(nullptr), "(null)");
}

} // namespace
