/*
 * Turns a published decimal size into a number and ranks a partial's length against such a size as
 * short, exact or over.
 */
#include "published_size.h"

std::optional<std::uint64_t> parse_size(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t size = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the new size never passes the limit: after
        // 922337203685477580 a 7 still fits, an 8 is refused.
        if (size > (largest_image_size - digit) / 10)
            return std::nullopt;
        size = size * 10 + digit;
    }
    if (size == 0)
        return std::nullopt;
    return size;
}

length_verdict judge_length(std::uint64_t length, std::uint64_t size)
{
    if (length < size)
        return length_verdict::short_of_size;
    return length == size ? length_verdict::exact : length_verdict::over_size;
}
