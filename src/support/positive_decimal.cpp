/*
 * Builds a number digit by digit, refusing it before it could overflow.
 */
#include "support/positive_decimal.h"

std::optional<std::uint64_t> parse_positive_decimal(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (largest_positive_decimal - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    // Catches 0 and 000 alike, while 007 gives 7.
    if (value == 0)
        return std::nullopt;
    return value;
}
