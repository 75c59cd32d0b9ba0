// The catalogue reader over small catalogues, fetched by the real curl from
// file:// URLs. Runs in the sandbox: /tmp and /var/log are private there.
#include "check_new_firmware.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using text = std::optional<std::string>;

// One fixed path serves all the tests, each writing its own catalogue there before the fetch;
// TearDown removes it.
const std::string catalogue_path = "/tmp/catalogue-fixture.xml";

using test_support::log_messages;

// Each test starts with an empty log and a fresh info that looks for model X100 and display model
// M200. The entry's texts are compared with these two, and its status with "active".
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // log_messages is compared with exact counts and last lines, so entries of an earlier test
        // must not remain.
        unlink(updater_log_path);
        info = new_firm_info();
        set_field(info->model, "X100");
        set_field(info->display_model, "M200");
    }
    void TearDown() override { unlink(catalogue_path.c_str()); }

    // Reads a catalogue whose category element holds body.
    int read(const std::string &body, const std::string &url_suffix = "")
    {
        // The stream is a temporary, so the file is closed and complete before curl opens it in
        // the next statement.
        std::ofstream{catalogue_path} << "<?xml version=\"1.0\"?>\n<docRoot><storage>" << body
                                      << "</storage></docRoot>\n";
        return Get_New_Fw_Info(("file://" + catalogue_path + url_suffix).c_str(), info.get());
    }

    std::unique_ptr<firm_info> info;
};

// The three matches an entry needs, with M200 as the second name of a list; a firmware element
// placed after them is read.
const std::string matching_names =
    "<productName>M100,M200</productName><modelName>X100</modelName><status>active</status>";

TEST_F(Catalogue, ProductNameIsSplitAtCommasWithoutTrimming)
{
    // A result of 0 means one piece equals M200 exactly. "M100, M200" gives the pieces "M100" and
    // " M200", and the blank spoils the second; empty pieces, as in "M100,,M200", are passed over
    // without ending the search.
    struct {
        const char *product_name;
        int result;
    } cases[] = {
        {"M100,M200", 0}, {"M200", 0}, {"M100,,M200", 0}, {",M200,", 0},
        {"M100, M200", 1}, {"M2000", 1}, {"m200", 1}, {"", 1}, {",", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.product_name);
        EXPECT_EQ(read(std::string("<model><productName>") + c.product_name +
                       "</productName><modelName>X100</modelName><status>active</status></model>"),
                  c.result);
    }
}

TEST_F(Catalogue, FirmwareIsReadOnlyAfterThreeMatches)
{
    // The status comes after the firmware: the entry counts as found, but
    // its firmware was met at two matches and is never read.
    EXPECT_EQ(read("<model><productName>M200</productName><modelName>X100</modelName>"
                   "<firmware><version>4.4.0</version><downloadURL>u</downloadURL></firmware>"
                   "<status>active</status></model>"),
              0);
    // Found does not imply filled in: a caller can get 0 and still have no version and no URL.
    EXPECT_FALSE(info->version);
    EXPECT_FALSE(info->download_url[0]);
}

TEST_F(Catalogue, StatusIsLoggedOnlyWhenItIsNotTheFirstMatch)
{
    // Here status is the first of the three matches and leaves no log line; below it comes last
    // and is logged once.
    ASSERT_EQ(read("<model><status>active</status><productName>M200</productName>"
                   "<modelName>X100</modelName><firmware><version>1</version></firmware></model>"),
              0);
    std::vector<std::string> messages = log_messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "status = active"), 0);
    EXPECT_EQ(*info->version, "1");

    // Clears the first reading's entries, so that the count of 1 below belongs to the second
    // reading alone.
    unlink(updater_log_path);
    ASSERT_EQ(read("<model>" + matching_names + "</model>"), 0);
    messages = log_messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "status = active"), 1);
}

TEST_F(Catalogue, StatusMustBeExactlyActive)
{
    // Case, a leading blank, a trailing newline and a longer word each break the match, which
    // leaves two of three and so a result of 1.
    for (const char *status : {"Active", " active", "active\n", "inactive"}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(read(std::string("<model><productName>M200</productName><modelName>X100</modelName>"
                                   "<status>") + status + "</status></model>"),
                  1);
    }
}

TEST_F(Catalogue, KeepsTheFirstThreeServersAndUrls)
{
    // The servers are spread over two elements to show that their slots are counted across the
    // whole category: s2 takes the third, and s3 finds none left.
    ASSERT_EQ(read("<downloadServer><server>s0</server><server>s1</server></downloadServer>"
                   "<downloadServer><server>s2</server><server>s3</server></downloadServer>"
                   "<model>" + matching_names +
                   "<firmware><downloadURL>u0</downloadURL><downloadURL>u1</downloadURL>"
                   "<downloadURL>u2</downloadURL><downloadURL>u3</downloadURL></firmware></model>"),
              0);
    EXPECT_EQ(info->download_server, (listed_texts{"s0", "s1", "s2"}));
    EXPECT_EQ(info->download_url, (listed_texts{"u0", "u1", "u2"}));
    std::vector<std::string> messages = log_messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "download_server[2] = s2"), 1);
    // The server that found no slot must not show up in the log either.
    for (const std::string &message : messages)
        EXPECT_EQ(message.find("s3"), std::string::npos) << message;
}

TEST_F(Catalogue, ServersAfterTheMatchingEntryAreNotRead)
{
    ASSERT_EQ(read("<downloadServer><server>s0</server></downloadServer>"
                   "<model>" + matching_names + "<firmware><downloadURL>u0</downloadURL>"
                   "<downloadURL>u1</downloadURL><downloadURL>u2</downloadURL></firmware></model>"
                   "<downloadServer><server>late</server></downloadServer>"),
              0);
    // Two slots are still free, so "late" is missing because the walk ended at the matching entry
    // and not for want of room.
    EXPECT_EQ(info->download_server, (listed_texts{"s0", std::nullopt, std::nullopt}));
    EXPECT_EQ(info->download_url, (listed_texts{"u0", "u1", "u2"}));
}

TEST_F(Catalogue, NoMatchingEntryGivesOneAndKeepsTheServersMet)
{
    EXPECT_EQ(read("<downloadServer><server>s0</server></downloadServer>"
                   "<model><productName>M300</productName><modelName>X100</modelName>"
                   "<status>active</status><firmware><version>9</version></firmware></model>"),
              1);
    // Servers are stored as they are met, before it is known whether an entry will match, so a
    // result of 1 still leaves them in info.
    EXPECT_EQ(info->download_server[0], "s0");
    EXPECT_FALSE(info->version);
}

TEST_F(Catalogue, OnlyTheFirstMatchingEntryIsRead)
{
    ASSERT_EQ(read("<model>" + matching_names + "<firmware><version>1</version></firmware></model>"
                   "<model>" + matching_names + "<firmware><version>2</version></firmware></model>"),
              0);
    // Both entries match equally well; the walk stops at the first, so version 2 does not
    // overwrite it.
    EXPECT_EQ(info->version, "1");
}

TEST_F(Catalogue, RepeatedMatchesCountAndLaterValuesWin)
{
    // The two equal modelName elements and the status make three matches, so the entry counts as
    // found without a productName.
    ASSERT_EQ(read("<model><modelName>X100</modelName><modelName>X100</modelName>"
                   "<status>active</status>"
                   "<firmware><version>1</version><version>2</version>"
                   "<downloadURL>a</downloadURL><downloadURL>b</downloadURL></firmware>"
                   "<firmware><number>7</number><downloadURL>c</downloadURL></firmware></model>"),
              0);
    EXPECT_EQ(info->version, "2");
    EXPECT_EQ(info->number, "7");
    // URL slots start again at 0 in each firmware element: a and b fill slots 0 and 1, then c from
    // the second element replaces a.
    EXPECT_EQ(info->download_url, (listed_texts{"c", "b", std::nullopt}));
}

TEST_F(Catalogue, TextsAreStoredAsTheyStand)
{
    // An empty element, blanks and a newline, CDATA beside an entity and a nested element, and a
    // processing instruction and a comment that both mention version but must not set it.
    ASSERT_EQ(read("<model>" + matching_names +
                   "<firmware><version></version><number> 7\n</number>"
                   "<description>a <![CDATA[<b>]]> &amp; <i>c</i></description>"
                   "<updateInfoURL>http://info.test/</updateInfoURL>"
                   "<?version 9.9?><!-- <version>8</version> --></firmware></model>"),
              0);
    // An empty element gives a present but empty text, which differs from the absent field of an
    // entry with no such element.
    EXPECT_EQ(info->version, "");
    EXPECT_EQ(info->number, " 7\n");
    EXPECT_EQ(info->description, "a <b> & c");
    EXPECT_EQ(info->update_info_url, "http://info.test/");
    std::vector<std::string> messages = log_messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "version = "), 1);
    // The update URL is stored, but its text must appear in no log message.
    for (const std::string &message : messages)
        EXPECT_EQ(message.find("info.test"), std::string::npos) << message;
}

TEST_F(Catalogue, Sha256IsStoredAndLoggedAsItStands)
{
    // Kept in upper case on purpose: neither letter case nor surrounding blanks are normalised, in
    // the field or in the log.
    const std::string digest = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    struct {
        const char *name;
        std::string text;
    } cases[] = {{"upper case", digest}, {"blanks around", " " + digest + " "}, {"empty", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(updater_log_path);
        // info is shared by the cases, so without the reset a digest left by the case before could
        // stand in for one that was not read.
        info->sha256.reset();
        ASSERT_EQ(read("<model>" + matching_names + "<firmware><version>1</version><sha256>" +
                       c.text + "</sha256></firmware></model>"),
                  0);
        EXPECT_EQ(info->sha256, c.text);
        // sha256 is the last element of the entry, so its message is the last one logged.
        EXPECT_EQ(log_messages().back(), "sha256 = " + c.text);
    }
}

TEST_F(Catalogue, NoSha256ElementLeavesTheFieldAbsent)
{
    ASSERT_EQ(read("<model>" + matching_names + "<firmware><version>1</version></firmware></model>"),
              0);
    // Absent, not empty: a caller can tell a catalogue without a digest from one with an empty
    // element.
    EXPECT_FALSE(info->sha256);
}

TEST_F(Catalogue, EntityWithinTheFileSizeIsExpanded)
{
    // Written by hand because read() has no place for a DOCTYPE. The expanded description has 33
    // bytes, well below the size of the file.
    std::ofstream{catalogue_path} << "<!DOCTYPE docRoot [<!ENTITY e \"Security fixes\">]>"
                                  << "<docRoot><storage><model>" << matching_names
                                  << "<firmware><description>&e; and &e;</description>"
                                  << "<version>4.4.0</version></firmware></model></storage></docRoot>";
    ASSERT_EQ(Get_New_Fw_Info(("file://" + catalogue_path).c_str(), info.get()), 0);
    EXPECT_EQ(info->description, "Security fixes and Security fixes");
    EXPECT_EQ(info->version, "4.4.0");
}

// An entity referenced often enough expands past the file's own size: the
// catalogue is refused there, before the text is built, and the walk ends.
TEST_F(Catalogue, TextLongerThanTheFileIsRefused)
{
    // 200 references of three bytes take 600 bytes in the file but expand to 200 times 100, that
    // is 20000 bytes of text.
    std::string references;
    for (int i = 0; i < 200; ++i)
        references += "&e;";
    std::ofstream{catalogue_path} << "<!DOCTYPE docRoot [<!ENTITY e \"" << std::string(100, 'x')
                                  << "\">]><docRoot><storage><model>" << matching_names
                                  << "<firmware><version>4.4.0</version><description>"
                                  << references << "</description><number>7</number>"
                                  << "</firmware></model></storage></docRoot>";
    // Opened at its end, the stream's position is the size of the file, which the error message
    // has to quote.
    const std::string size = std::to_string(std::ifstream{catalogue_path, std::ios::ate}.tellg());
    EXPECT_EQ(Get_New_Fw_Info(("file://" + catalogue_path).c_str(), info.get()), -1);
    std::vector<std::string> messages = log_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "error: catalogue text over " + size + " bytes");
    // The version stands before the oversized description and was already read and logged; the
    // number after it is not reached, as the checks below show.
    EXPECT_EQ(messages.end()[-2], "version = 4.4.0");
    EXPECT_FALSE(info->description);
    EXPECT_FALSE(info->number);
}

TEST_F(Catalogue, LineBreaksInTextsAreLoggedEscaped)
{
    // The CR LF in the server's name reaches the reader as a single LF, so the log shows one
    // escaped newline and no trace of the CR.
    ASSERT_EQ(read("<downloadServer><server>s\r\n0</server></downloadServer><model>" +
                   matching_names + "<firmware><description>two\nlines</description></firmware>"
                   "</model>"),
              0);
    // Escaping is for the log alone; the stored text keeps its real newline.
    EXPECT_EQ(info->description, "two\nlines");
    std::vector<std::string> messages = log_messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "description = two\\nlines"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "download_server[0] = s\\n0"), 1);
}

TEST_F(Catalogue, ModelNameWithBlanksDoesNotMatch)
{
    // Display name and status match, but " X100" is compared with its blank, and two matches are
    // not enough.
    EXPECT_EQ(read("<model><productName>M200</productName><modelName> X100</modelName>"
                   "<status>active</status></model>"),
              1);
}

TEST_F(Catalogue, DownloadServerElementIsAlsoScoredAsAnEntry)
{
    // Besides giving its server, the element holds the three matching texts and a firmware, so it
    // passes as an entry although it is not named model.
    ASSERT_EQ(read("<downloadServer><server>s0</server>" + matching_names +
                   "<firmware><version>5</version></firmware></downloadServer>"),
              0);
    EXPECT_EQ(info->download_server[0], "s0");
    EXPECT_EQ(info->version, "5");
}

TEST_F(Catalogue, CategoryFollowsTheUrl)
{
    // Both categories hold the same matching entry, and the version repeats the category's name,
    // so it tells which of them was read.
    std::ofstream{catalogue_path} << "<docRoot><storage><model>" << matching_names
                                  << "<firmware><version>storage</version></firmware></model></storage>"
                                  << "<surveillance><model>" << matching_names
                                  << "<firmware><version>surveillance</version></firmware></model>"
                                  << "</surveillance></docRoot>";
    struct {
        const char *suffix;
        const char *version;
    } cases[] = {{"", "storage"}, {"?Surveillance", "surveillance"}, {"?surveillance", "storage"}};
    // The part after the question mark selects the category and is compared with its case:
    // "Surveillance" selects the other one, while "surveillance" falls back to storage. The fetch
    // still finds the file, as a query is no part of a file path.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.suffix);
        // A fresh info for each case, so the version checked cannot be left over from the one
        // before.
        info = new_firm_info();
        set_field(info->model, "X100");
        set_field(info->display_model, "M200");
        ASSERT_EQ(Get_New_Fw_Info(("file://" + catalogue_path + c.suffix).c_str(), info.get()), 0);
        EXPECT_EQ(info->version, c.version);
    }
}

TEST_F(Catalogue, NullUrlIsRefused)
{
    // A null URL is turned down with -1 and leaves exactly one message, so nothing of a walk is
    // logged.
    EXPECT_EQ(Get_New_Fw_Info(nullptr, info.get()), -1);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"error: url is null"});
}

} // namespace
