// The image's length as a catalogue publishes it, and what a partial's
// length says against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// 2^63 - 1: the largest length a file offset can hold.
inline constexpr std::uint64_t largest_image_size = INT64_MAX;

// The size written as decimal digits alone (leading zeros allowed), from 1
// to largest_image_size; anything else, blanks and signs included, gives
// nothing.
std::optional<std::uint64_t> parse_size(std::string_view text);

enum class length_verdict {
    short_of_size,  // still coming: kept for wget -c
    exact,
    over_size,      // not the published image, whatever follows
};

length_verdict judge_length(std::uint64_t length, std::uint64_t size);
