/*
 * Takes what a catalogue's root element publishes about itself and decides whether that is
 * acceptable for one URL at one moment. The attributes are first copied out as text; the judgement
 * then parses them into numbers and compares these with the floor and latest date passed in. Dates
 * travel as whole seconds since the epoch, so that comparing two of them is an integer comparison.
 * Nothing is stored here and the clock is an argument, so the result depends on the arguments
 * alone. The parsed serial and date travel back in the verdict.
 */
#include "catalogue/freshness.h"

#include "support/positive_decimal.h"
#include "support/url.h"

#include <algorithm>
#include <cstdio>

namespace {

// The attribute's value as the document writes it: an entity reference is
// shown by its name, never expanded, since nested entities could make it
// any length.
std::string attribute_text(const xmlAttr &attribute, bool &plain)
{
    std::string text;
    for (const xmlNode *child = attribute.children; child; child = child->next) {
        if (child->type == XML_TEXT_NODE && child->content) {
            text += reinterpret_cast<const char *>(child->content);
        } else {
            // A single child that is not text is enough to clear plain, which the caller sets to
            // true beforehand. A value written as 1&x;2 comes back as exactly that text.
            plain = false;
            if (child->name) {
                text += '&';
                text += reinterpret_cast<const char *>(child->name);
                text += ';';
            }
        }
    }
    return text;
}

// The caller must have checked that text reaches from + count. On failure value holds the digits
// read so far and is not to be used.
bool digits(std::string_view text, std::size_t from, std::size_t count, int &value)
{
    value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool leap_year(int year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(int year, int month)
{
    // The index is valid only for months 1 to 12, so the month's range must be checked before this
    // is called.
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the date, by the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    // January and February count as the end of the year before, which puts the leap day last in
    // its year. For 1970-01-01 the year becomes 1969: era 4, year_of_era 369, day_of_year 306 and
    // day_of_era 135080, so 4 * 146097 + 135080 - 719468 gives 0.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

void civil_from_days(std::int64_t days, int &year, int &month, int &day)
{
    days += 719468;
    // Division truncates toward zero, so a negative count is lowered first to round down;
    // day_of_era then stays within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    // The leap days are taken out before dividing by 365. Day 1460 is the leap day that ends the
    // fourth year: 1459 / 365 gives year 3, where 1460 / 365 would give 4.
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Month 0 is March here, so 10 and 11 are January and February, and the year goes up by one
    // for those two below.
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    year = static_cast<int>(static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2));
}

utc_seconds seconds_of(std::chrono::system_clock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

} // namespace

catalogue_attributes root_attributes(const xmlNode &root)
{
    // The order of this table, not that of the document, decides which attribute is reported as
    // not plain text when several are.
    const std::pair<const char *, std::optional<std::string> catalogue_attributes::*> read[] = {
        {"serial", &catalogue_attributes::serial},
        {"date", &catalogue_attributes::date},
        {"expires", &catalogue_attributes::expires},
        {"name", &catalogue_attributes::name},
    };
    catalogue_attributes attributes;
    for (const auto &[name, field] : read) {
        for (const xmlAttr *attribute = root.properties; attribute; attribute = attribute->next) {
            // A prefixed attribute of the same local name is another one.
            if (attribute->ns || xmlStrcmp(attribute->name, BAD_CAST name) != 0)
                continue;
            bool plain = true;
            attributes.*field = attribute_text(*attribute, plain);
            if (!plain && !attributes.not_plain_text)
                attributes.not_plain_text = name;
            break;
        }
    }
    return attributes;
}

std::optional<std::uint64_t> parse_serial(std::string_view text)
{
    return parse_positive_decimal(text);
}

std::optional<utc_seconds> parse_utc_date(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) ||
        !digits(text, 17, 2, second))
        return std::nullopt;
    // The month is tested before days_in_month uses it as an index. A second of 60 is refused, so
    // a leap second cannot be written.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

std::string utc_date_text(utc_seconds date)
{
    std::int64_t days = date / 86400;
    std::int64_t rest = date % 86400;
    // The remainder of a date before 1970 is negative and is borrowed from the day: -1 becomes day
    // -1 with 86399 left, which is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int year, month, day;
    civil_from_days(days, year, month, day);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return text;
}

freshness_verdict check_freshness(const catalogue_attributes &published,
                                  const catalogue_seen &seen, std::string_view url,
                                  std::chrono::system_clock::time_point now)
{
    using problem = freshness_verdict::problem;
    freshness_verdict verdict;
    auto malformed = [&verdict](const char *attribute) {
        verdict.why = problem::malformed;
        verdict.attribute = attribute;
        return verdict;
    };
    // Form is checked for all four attributes before any rule is applied, so a malformed name is
    // reported even when the serial is also below the floor. An absent attribute is not malformed.
    if (published.not_plain_text)
        return malformed(published.not_plain_text);
    if (published.serial && !(verdict.published_serial = parse_serial(*published.serial)))
        return malformed("serial");
    if (published.date && !(verdict.published_date = parse_utc_date(*published.date)))
        return malformed("date");
    std::optional<utc_seconds> expires;
    if (published.expires && !(expires = parse_utc_date(*published.expires)))
        return malformed("expires");
    if (published.name && published.name->empty())
        return malformed("name");

    // A serial equal to the floor passes, so the same catalogue can be accepted again: with floor
    // 7, 7 passes and 6 is older. Without a floor a missing serial is no problem.
    if (seen.floor) {
        if (!verdict.published_serial) {
            verdict.why = problem::serial_missing;
            return verdict;
        }
        if (*verdict.published_serial < *seen.floor) {
            verdict.why = problem::older;
            verdict.serial = *verdict.published_serial;
            verdict.floor = *seen.floor;
            return verdict;
        }
    }

    if (expires) {
        // The catalogue's own date counts as well as those seen before, so a clock earlier than
        // either is noticed.
        std::optional<utc_seconds> latest = seen.latest_date;
        if (verdict.published_date && (!latest || *verdict.published_date > *latest))
            latest = verdict.published_date;
        const utc_seconds clock = seconds_of(now);
        verdict.expires = *expires;
        // A clock that is behind is only noted, and the name is still checked. With latest 1000
        // and expires 2000, a clock of 900 skips the expiry, 2000 passes and 2001 is expired.
        if (latest && clock < *latest) {
            verdict.clock_behind = latest;
        } else if (clock > *expires) {
            verdict.why = problem::expired;
            return verdict;
        }
    }

    if (published.name) {
        std::string segment = last_path_segment(url);
        if (segment != *published.name) {
            verdict.why = problem::misnamed;
            verdict.fetched_as = std::move(segment);
            return verdict;
        }
    }
    return verdict;
}
