// A count as the catalogue writes one (an image's size, a catalogue's
// serial): decimal digits alone, leading zeros allowed, from 1 to 2^63-1,
// the most a file offset can hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

inline constexpr std::uint64_t largest_positive_decimal = INT64_MAX;

// Anything else, blanks and signs included, gives nothing.
std::optional<std::uint64_t> parse_positive_decimal(std::string_view text);
