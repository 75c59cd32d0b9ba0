// The image's length as a catalogue publishes it, and what a partial's
// length says against it.
#pragma once

#include "support/positive_decimal.h"

#include <cstdint>
#include <optional>
#include <string_view>

// The largest length a file offset can hold.
inline constexpr std::uint64_t largest_image_size = largest_positive_decimal;

// The size written as a positive decimal (see positive_decimal.h).
std::optional<std::uint64_t> parse_size(std::string_view text);

enum class length_verdict {
    short_of_size,  // still coming: kept for wget -c
    exact,
    over_size,      // not the published image, whatever follows
};

length_verdict judge_length(std::uint64_t length, std::uint64_t size);
