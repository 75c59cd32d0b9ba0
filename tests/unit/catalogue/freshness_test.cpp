/*
 * Drives the four functions that decide whether a catalogue is fresh enough to use, from text to
 * verdict. Serials and dates are parsed from fixed tables; the attributes are then judged against
 * what was seen before, the URL fetched and a clock that the test passes in, so the results don't
 * depend on the day of the run. The last test starts one step earlier, at a parsed XML root
 * element, and feeds what it reads into the same check. The tests share no state; the attributes
 * helper only shortens the tables.
 */
#include "catalogue/freshness.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using problem = freshness_verdict::problem;
using std::chrono::seconds;
using std::chrono::system_clock;

// The limits are tried from both sides: 9223372036854775807 is taken and the next number is not.
// 18446744073709551616 is 2 to the 64th, which would wrap to 0 in 64 bits, so an overflow has to
// be noticed and not just compared afterwards. Length alone refuses nothing, since leading zeros
// may take a text past 19 digits.
TEST(CatalogueFreshness, SerialsAreDecimalFromOneTo2To63Less1)
{
    struct {
        const char *text;
        std::optional<std::uint64_t> serial;
    } cases[] = {
        {"1", 1},
        {"42", 42},
        {"0005", 5},
        {"000000000000000000000000000000009", 9},
        {"9223372036854775807", INT64_MAX},
        {"09223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"0", std::nullopt},
        {"000", std::nullopt},
        {"", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5\n", std::nullopt},
        {"0x5", std::nullopt},
        {"1e3", std::nullopt},
        {"5.0", std::nullopt},
        {"\xd9\xa3", std::nullopt},
    };
    // The quotes in the message make blanks and line ends around a refused text visible.
    for (const auto &c : cases)
        EXPECT_EQ(parse_serial(c.text), c.serial) << '"' << c.text << '"';
}

// A refused date is an empty optional and not a negative number, because -1 is a real result here:
// the second before 1970. The leap year cases cover the century rule, with 29 February taken in
// 2000 and refused in 1900. A leap second, 23:59:60, is out of range.
TEST(CatalogueFreshness, DatesAreUtcInOneFormWithEachFieldInRange)
{
    struct {
        const char *text;
        std::optional<utc_seconds> date;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-02T00:00:01Z", 86401},
        {"2026-12-16T01:02:03Z", 1797382923},
        {"2000-02-29T23:59:59Z", 951868799},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"1969-12-31T23:59:59Z", -1},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"0000-01-01T00:00:00Z", -62167219200},
        // Not in the form.
        {"2026-12-16T01:02:03", std::nullopt},
        {"2026-12-16T01:02:03z", std::nullopt},
        {"2026-12-16 01:02:03Z", std::nullopt},
        {"2026-12-16T01:02:03+00:00", std::nullopt},
        {"2026-12-16T01:02:03.5Z", std::nullopt},
        {"2026-12-16", std::nullopt},
        {"2026-1-16T01:02:03Z", std::nullopt},
        {"+026-12-16T01:02:03Z", std::nullopt},
        {" 2026-12-16T01:02:03Z", std::nullopt},
        {"", std::nullopt},
        // Out of range.
        {"2026-02-31T00:00:00Z", std::nullopt},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2026-04-31T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-00-10T00:00:00Z", std::nullopt},
        {"2026-01-00T00:00:00Z", std::nullopt},
        {"2026-01-01T24:00:00Z", std::nullopt},
        {"2026-01-01T23:60:00Z", std::nullopt},
        {"2026-01-01T23:59:60Z", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse_utc_date(c.text), c.date) << c.text;
        // Only accepted texts can be written back. Getting the same characters again shows that a
        // date has a single spelling, down to the four digits of year 0000.
        if (c.date) {
            EXPECT_EQ(utc_date_text(*c.date), c.text);
        }
    }
}

catalogue_attributes attributes(std::optional<std::string> serial, std::optional<std::string> date,
                                std::optional<std::string> expires,
                                std::optional<std::string> name = std::nullopt)
{
    // The values are matched to the fields by position: serial, date, expires, name. An attribute
    // given as nullopt is absent, which the checks tell apart from one that is present but empty.
    return {std::move(serial), std::move(date), std::move(expires), std::move(name)};
}

// Each row expects the first problem in a fixed order: malformed comes before older, and older
// before misnamed. A serial equal to the floor passes, and so does an expiry equal to the current
// second. Expiry counts only if the clock is not behind the later of the date seen and the
// catalogue's own date. With the clock in June, a date of July and an expiry in May, the result is
// no problem, and clock_behind holds July.
TEST(CatalogueFreshness, RollbackExpiryAndChannelRules)
{
    const auto none = std::nullopt;
    // June lies between the two dates below, so may is a date the clock has passed and july one it
    // has not reached.
    const system_clock::time_point now{seconds(*parse_utc_date("2026-06-01T00:00:00Z"))};
    const utc_seconds may = *parse_utc_date("2026-05-01T00:00:00Z");
    const utc_seconds july = *parse_utc_date("2026-07-01T00:00:00Z");
    // The name to match is the last path segment without query and fragment, percent-decoded once:
    // stable%2Dx.xml gives stable-x.xml.
    const char *url = "http://cat.test/fw/stable%2Dx.xml?model=X100#top";
    struct {
        const char *name;
        catalogue_attributes published;
        catalogue_seen seen;
        problem why;
        const char *attribute;
        std::optional<utc_seconds> clock_behind;
    } cases[] = {
        {"nothing published, nothing seen", attributes(none, none, none), {}, problem::none,
         nullptr, none},
        {"a serial, no floor", attributes("3", none, none), {}, problem::none, nullptr, none},
        {"malformed serial", attributes("3a", none, none), {}, problem::malformed, "serial", none},
        {"malformed date", attributes("3", "2026-02-31T00:00:00Z", none), {}, problem::malformed,
         "date", none},
        {"malformed expires", attributes("3", none, "2026-07-01"), {}, problem::malformed,
         "expires", none},
        {"empty name", attributes("3", none, none, ""), {}, problem::malformed, "name", none},
        {"malformed before older", attributes("1", "x", none), {5, none}, problem::malformed,
         "date", none},
        {"below the floor", attributes("4", none, none), {5, none}, problem::older, nullptr, none},
        {"at the floor", attributes("5", none, none), {5, none}, problem::none, nullptr, none},
        {"above the floor", attributes("6", none, none), {5, none}, problem::none, nullptr, none},
        {"no serial once there is a floor", attributes(none, none, none), {5, none},
         problem::serial_missing, nullptr, none},
        {"expired, nothing dated seen", attributes(none, none, "2026-05-31T23:59:59Z"), {},
         problem::expired, nullptr, none},
        {"expiring this very second", attributes(none, none, "2026-06-01T00:00:00Z"), {},
         problem::none, nullptr, none},
        {"expired after a date in the past", attributes(none, "2026-04-01T00:00:00Z",
                                                        "2026-05-01T00:00:00Z"),
         {none, may}, problem::expired, nullptr, none},
        {"expired, the clock behind a date seen", attributes(none, none, "2026-05-01T00:00:00Z"),
         {none, july}, problem::none, nullptr, july},
        {"expired, the clock behind the catalogue's own date",
         attributes(none, "2026-07-01T00:00:00Z", "2026-05-01T00:00:00Z"), {none, may},
         problem::none, nullptr, july},
        {"current, the clock behind a date seen",
         attributes(none, none, "2027-01-01T00:00:00Z"), {none, july}, problem::none, nullptr,
         july},
        {"no expiry: the clock is not asked", attributes(none, "2026-07-01T00:00:00Z", none), {},
         problem::none, nullptr, none},
        {"the name the URL fetched, decoded once", attributes(none, none, none, "stable-x.xml"),
         {}, problem::none, nullptr, none},
        {"another channel's name", attributes(none, none, none, "beta.xml"), {},
         problem::misnamed, nullptr, none},
        {"the name still escaped", attributes(none, none, none, "stable%2Dx.xml"), {},
         problem::misnamed, nullptr, none},
        {"older before misnamed", attributes("1", none, none, "beta.xml"), {5, none},
         problem::older, nullptr, none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshness_verdict verdict = check_freshness(c.published, c.seen, url, now);
        EXPECT_EQ(verdict.why, c.why);
        // The attribute may be null, and a std::string must not be made from a null pointer, so
        // null is turned into an empty text on both sides. This also compares the characters and
        // not the addresses.
        EXPECT_EQ(verdict.attribute ? std::string(verdict.attribute) : "",
                  c.attribute ? std::string(c.attribute) : "");
        EXPECT_EQ(verdict.clock_behind, c.clock_behind);
    }
}

TEST(CatalogueFreshness, TheVerdictCarriesWhatTheLogAndTheStateNeed)
{
    const system_clock::time_point now{seconds(*parse_utc_date("2026-06-01T00:00:00Z"))};
    // The leading zeros show that the verdict carries the parsed number, 4, and not the text of
    // the attribute.
    freshness_verdict older =
        check_freshness(attributes("0004", std::nullopt, std::nullopt), {7, std::nullopt},
                        "http://cat.test/c.xml", now);
    EXPECT_EQ(older.why, problem::older);
    EXPECT_EQ(older.serial, 4u);
    EXPECT_EQ(older.floor, 7u);

    // This URL ends in a slash, so its last segment is empty and no published name can match it.
    freshness_verdict misnamed = check_freshness(attributes(std::nullopt, std::nullopt,
                                                            std::nullopt, "c.xml"),
                                                 {}, "http://cat.test/dir/", now);
    EXPECT_EQ(misnamed.why, problem::misnamed);
    EXPECT_EQ(misnamed.fetched_as, "");

    // With nothing seen before, the serial and date published are handed back for the caller to
    // keep as the next floor and latest date.
    freshness_verdict accepted =
        check_freshness(attributes("12", "2026-05-01T00:00:00Z", "2026-12-01T00:00:00Z"), {},
                        "http://cat.test/c.xml", now);
    EXPECT_EQ(accepted.why, problem::none);
    EXPECT_EQ(accepted.published_serial, 12u);
    EXPECT_EQ(accepted.published_date, parse_utc_date("2026-05-01T00:00:00Z"));
}

TEST(CatalogueFreshness, RootAttributesAreReadAsWrittenAndNeverExpanded)
{
    // The prefixed x:serial stands before the plain one, so a lookup by local name alone would
    // find 9. Character references are resolved, &#53; to 5 and &#x30; to 0, while the entity e
    // declared in the document stays as the text &e;.
    const std::string xml =
        "<!DOCTYPE docRoot [<!ENTITY e \"5\">]>"
        "<docRoot xmlns:x=\"urn:x\" x:serial=\"9\" serial=\"&#53;&#x30;\" date=\"&e;\" "
        "name=\"a &amp; b.xml\"/>";
    xml_doc doc = test_support::parse_document(xml);
    ASSERT_TRUE(doc);
    catalogue_attributes read = root_attributes(*xmlDocGetRootElement(doc.get()));
    EXPECT_EQ(read.serial, "50");
    EXPECT_EQ(read.date, "&e;");
    EXPECT_EQ(read.expires, std::nullopt);
    EXPECT_EQ(read.name, "a & b.xml");
    ASSERT_NE(read.not_plain_text, nullptr);
    EXPECT_STREQ(read.not_plain_text, "date");
    // The serial is valid and the name matches the decoded URL, which leaves the date as the
    // cause. No expiry is published, so the real clock has no influence.
    EXPECT_EQ(check_freshness(read, {}, "http://h/a%20%26%20b.xml", system_clock::now()).why,
              problem::malformed);

    // An empty attribute reads as an empty text and not as an absent one, and a value that is no
    // date is passed on unjudged: refusing it is left to check_freshness.
    doc = test_support::parse_document("<docRoot serial=\"\" expires=\"x\"/>");
    ASSERT_TRUE(doc);
    read = root_attributes(*xmlDocGetRootElement(doc.get()));
    EXPECT_EQ(read.serial, "");
    EXPECT_EQ(read.expires, "x");
    EXPECT_EQ(read.not_plain_text, nullptr);
}

} // namespace
