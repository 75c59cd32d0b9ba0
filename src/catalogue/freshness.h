// Whether a verified catalogue is current and meant for the URL it was
// fetched from. A signature says who wrote a catalogue, not when nor for
// which URL: an older catalogue, or the publisher's catalogue for another
// channel, verifies just as well. The publisher numbers, dates and names
// each catalogue on its docRoot; the rules below hold them against what the
// device has already seen, with the clock passed in.
#pragma once

#include <libxml/tree.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The docRoot attributes as published, each absent or its text.
struct catalogue_attributes {
    std::optional<std::string> serial;
    std::optional<std::string> date;
    std::optional<std::string> expires;
    std::optional<std::string> name;
    // The first of them whose value is not plain text (it names an entity),
    // which no form allows; null when none.
    const char *not_plain_text = nullptr;
};

// The attributes of the root element root.
catalogue_attributes root_attributes(const xmlNode &root);

// A serial: a positive decimal (see positive_decimal.h).
std::optional<std::uint64_t> parse_serial(std::string_view text);

// Seconds since the epoch.
using utc_seconds = std::int64_t;
// A date written YYYY-MM-DDTHH:MM:SSZ (UTC), each field in its range.
std::optional<utc_seconds> parse_utc_date(std::string_view text);
// The date written as parse_utc_date reads it; years 0 to 9999.
std::string utc_date_text(utc_seconds date);

// What the device has seen of a key before this catalogue: the lowest serial
// it may accept, and the latest date signed.
struct catalogue_seen {
    std::optional<std::uint64_t> floor;
    std::optional<utc_seconds> latest_date;
};

struct freshness_verdict {
    enum class problem {
        none,
        malformed,      // attribute is present but not in its form
        older,          // serial below floor
        serial_missing, // the key has a floor, the catalogue no serial
        expired,        // expires is past, and the clock can be trusted
        misnamed,       // name is not the name the URL fetched it as
    };
    problem why = problem::none;
    const char *attribute = nullptr;
    std::uint64_t serial = 0;
    std::uint64_t floor = 0;
    // The expiry, refused or not checked.
    utc_seconds expires = 0;
    // Set when the clock reads earlier than a date already signed: it is
    // known to be wrong, and the expiry was not checked.
    std::optional<utc_seconds> clock_behind;
    std::string fetched_as;
    // The catalogue's own serial and date, kept once it is accepted.
    std::optional<std::uint64_t> published_serial;
    std::optional<utc_seconds> published_date;
};

// Rollback (a serial below the floor, or none once there is a floor), then
// the expiry, then the channel (name against the last segment of url's
// path, decoded once). The first rule broken is the verdict.
freshness_verdict check_freshness(const catalogue_attributes &published,
                                  const catalogue_seen &seen, std::string_view url,
                                  std::chrono::system_clock::time_point now);
