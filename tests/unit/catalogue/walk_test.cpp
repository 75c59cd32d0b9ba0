// The catalogue walk over documents in memory: no curl and no temporary
// file, only the reader, the walk and the held-back log.
#include "catalogue/walk.h"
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

// A document, what reading it comes to and the messages it logs.
struct walk_case {
    const char *name;
    std::string document;
    catalogue_verdict verdict;
    std::vector<std::string> log;
};

const std::string entry =
    "<model><productName>M200</productName><modelName>X100</modelName><status>active</status>"
    "<firmware><version>4.4.0</version><number>7</number></firmware></model>";

TEST_F(CatalogueWalk, VerdictsAndWhatTheyLeave)
{
    const walk_case cases[] = {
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
        {"a downloadServer scored as an entry after its servers",
         "<docRoot><storage><downloadServer><productName>M200</productName><server>s0</server>"
         "<modelName>X100</modelName><status>active</status>"
         "<firmware><version>5</version></firmware></downloadServer></storage></docRoot>",
         catalogue_verdict::found,
         {"product = storage", "download_server[0] = s0", "productName = M200",
          "ptr_model = M200", "model = X100", "status = active", "version = 5"}},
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

// A document whose texts come from one declared entity of entity_length
// bytes: names references to it in as many productName elements, and is
// padded with a comment to size bytes.
const std::size_t entity_length = 1000;

std::string with_entity(const std::string &body, std::size_t size = 0)
{
    std::string document = "<!DOCTYPE docRoot [<!ENTITY e \"" + std::string(entity_length, 'e') +
                           "\">]><docRoot><storage>" + body + "</storage></docRoot>";
    if (document.size() + 7 <= size)
        document += "<!--" + std::string(size - document.size() - 7, 'c') + "-->";
    return document;
}

std::string references(int names)
{
    std::string body;
    for (int i = 0; i < names; ++i)
        body += "<model><productName>&e;</productName></model>";
    return body;
}

TEST_F(CatalogueWalk, AllTextsTogetherAreBoundedByFourTimesTheFile)
{
    // Twenty texts of 1000 bytes: 20000 bytes, four times a 5000 byte file.
    const std::string at_bound = with_entity(references(20), 5000);
    const std::string past_bound = with_entity(references(20), 4999);
    walk_case cases[] = {
        {"texts four times the file are read", at_bound, catalogue_verdict::no_entry,
         {"product = storage"}},
        {"a byte less of file refuses them", past_bound, catalogue_verdict::failed,
         {"product = storage", "error: catalogue text over 4999 bytes"}},
        {"a held-back text over the bound is refused after the servers",
         with_entity("<downloadServer><productName>&e;&e;&e;</productName><server>s0</server>"
                     "</downloadServer>"),
         catalogue_verdict::failed, {}},
    };
    // Three texts of 1000 bytes in one: longer than the file.
    cases[2].log = {"product = storage", "download_server[0] = s0",
                    "error: catalogue text over " + std::to_string(cases[2].document.size()) +
                        " bytes"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(updater_log_path);
        EXPECT_EQ(read(c.document), c.verdict);
        EXPECT_EQ(log_messages(), c.log);
    }
}

TEST_F(CatalogueWalk, EachWalkHasTheWholeBoundOfAllTexts)
{
    // Each entry matches by a 100 byte text and logs it; together the texts
    // are over twice the file, and more is logged than is held back, so the
    // document is walked twice.
    std::string body;
    for (int i = 0; i < 3000; ++i)
        body += "<model><productName>&n;</productName></model>";
    const std::string document = "<!DOCTYPE docRoot [<!ENTITY n \"M200," + std::string(95, 'n') +
                                 "\">]><docRoot><storage>" + body + entry +
                                 "</storage></docRoot>";
    ASSERT_GT(3000 * 100, 2 * document.size());
    ASSERT_EQ(read(document), catalogue_verdict::found);
    const std::vector<std::string> messages = log_messages();
    EXPECT_EQ(messages.size(), 1 + 2 * 3000 + 6u);
    EXPECT_EQ(messages.back(), "number = 7");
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
