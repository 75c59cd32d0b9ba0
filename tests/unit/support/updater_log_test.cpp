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
    unlink(updater_log_path);
    std::string model = "X100\r\nversion = 9.9.9.9";
    char writable[] = "a\nb";
    UPDATER_LOG("\n%s|%s|%.*s|%d|%lld", model.c_str(), writable, 4, "c\nd", -3, 7LL);
    const std::string text = log_text();
    const std::string message = "\nX100\\r\\nversion = 9.9.9.9|a\\nb|c\\nd|-3|7\n";
    ASSERT_GT(text.size(), message.size());
    const std::string prefix = text.substr(0, text.size() - message.size());
    EXPECT_EQ(text.substr(prefix.size()), message);
    EXPECT_EQ(prefix.find('\n'), std::string::npos) << prefix;
    EXPECT_NE(prefix.find(") TestBody "), std::string::npos) << prefix;
    EXPECT_EQ(prefix.substr(prefix.size() - 2), ": ") << prefix;
}

TEST(UpdaterLog, EscapedTextKeepsEverythingElse)
{
    EXPECT_EQ(log_escaped("tab\there \\n \x01\xff"), "tab\there \\n \x01\xff");
    EXPECT_EQ(log_escaped("\r\n\n"), "\\r\\n\\n");
    EXPECT_EQ(log_escaped(""), "");
    EXPECT_EQ(log_escaped(nullptr), "(null)");
}

TEST(UpdaterLog, LongValuesAreCutAfterTheirFirstBytes)
{
    const std::string limit(log_value_limit, 'a');
    const std::string euro = "\xe2\x82\xac";
    struct {
        const char *name;
        std::string value;
        std::string logged;
    } cases[] = {
        {"at the limit, whole", limit, limit},
        {"one byte over, cut", limit + "b", limit + " ... (4097 bytes)"},
        {"9 MB, cut", std::string(9000000, 'x'),
         std::string(log_value_limit, 'x') + " ... (9000000 bytes)"},
        {"line breaks counted before escaping",
         std::string(log_value_limit, '\n') + "z",
         [] {
             std::string escaped;
             for (std::size_t i = 0; i < log_value_limit; ++i)
                 escaped += "\\n";
             return escaped + " ... (4097 bytes)";
         }()},
        {"a break right at the cut is escaped whole",
         std::string(log_value_limit - 1, 'a') + "\r\n", std::string(log_value_limit - 1, 'a') + "\\r ... (4097 bytes)"},
        {"a character across the cut goes whole",
         std::string(log_value_limit - 2, 'a') + euro + "b",
         std::string(log_value_limit - 2, 'a') + " ... (4098 bytes)"},
        {"a character ending at the cut stays",
         std::string(log_value_limit - 3, 'a') + euro + "b",
         std::string(log_value_limit - 3, 'a') + euro + " ... (4097 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_escaped(c.value.c_str()), c.logged);
    }
}

TEST(UpdaterLog, EveryTextArgumentOfAnEntryIsCut)
{
    unlink(updater_log_path);
    const std::string big(5000, 'v');
    UPDATER_LOG("%s = %s", big.c_str(), "short");
    const std::string text = log_text();
    const std::string message = std::string(log_value_limit, 'v') + " ... (5000 bytes) = short\n";
    ASSERT_GT(text.size(), message.size());
    EXPECT_EQ(text.substr(text.size() - message.size()), message);
}

} // namespace
