// The catalogue walk over documents in memory: no curl and no temporary
// file, only the reader, the walk and the held-back log.
#include "catalogue_walk.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

using test_support::log_messages;

class CatalogueWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        unlink(updater_log_path);
        set_field(info.model, "X100");
        set_field(info.display_model, "M200");
    }

    catalogue_verdict read(const std::string &document, const char *category = "storage")
    {
        auto open_reader = [&] {
            return catalogue_reader{document.data(), static_cast<int>(document.size()), "mem.xml"};
        };
        return read_catalogue(open_reader, "mem.xml", category, info, document.size());
    }

    firm_info info;
};

const std::string entry =
    "<model><productName>M200</productName><modelName>X100</modelName><status>active</status>"
    "<firmware><version>4.4.0</version><number>7</number></firmware></model>";

TEST_F(CatalogueWalk, VerdictsAndWhatTheyLeave)
{
    struct {
        const char *name;
        std::string document;
        catalogue_verdict verdict;
        std::vector<std::string> log;
    } cases[] = {
        {"found", "<docRoot><storage>" + entry + "</storage></docRoot>", catalogue_verdict::found,
         {"product = storage", "productName = M200", "ptr_model = M200", "model = X100",
          "status = active", "version = 4.4.0", "number = 7"}},
        {"no entry", "<docRoot><storage><model/></storage></docRoot>",
         catalogue_verdict::no_entry, {"product = storage"}},
        {"no category", "<docRoot><surveillance/></docRoot>", catalogue_verdict::failed,
         {"error: has no such product category, storage, in this file"}},
        {"wrong root", "<root/>", catalogue_verdict::failed,
         {"error: this is wrong file mem.xml"}},
        {"broken after the entry", "<docRoot><storage>" + entry + "</storage><x></docRoot>",
         catalogue_verdict::not_well_formed, {}},
        {"empty", "", catalogue_verdict::not_well_formed, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(updater_log_path);
        info.version.reset();
        EXPECT_EQ(read(c.document), c.verdict);
        EXPECT_EQ(log_messages(), c.log);
        EXPECT_EQ(info.version.has_value(), c.verdict == catalogue_verdict::found);
    }
}

TEST_F(CatalogueWalk, AReadingThatLogsTooMuchToHoldIsWalkedAgain)
{
    // Each entry that matches the display model alone logs two entries;
    // thousands of them log more than is held back.
    std::string document = "<docRoot><storage>";
    for (int i = 0; i < 3000; ++i)
        document += "<model><productName>M200</productName></model>";
    document += entry + "</storage></docRoot>";
    ASSERT_EQ(read(document), catalogue_verdict::found);
    const std::vector<std::string> messages = log_messages();
    EXPECT_EQ(messages.size(), 1 + 2 * 3000 + 6u);
    EXPECT_EQ(messages.back(), "number = 7");
    EXPECT_EQ(info.version, "4.4.0");
}

} // namespace
