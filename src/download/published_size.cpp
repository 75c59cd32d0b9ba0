#include "download/published_size.h"

std::optional<std::uint64_t> parse_size(std::string_view text)
{
    return parse_positive_decimal(text);
}

length_verdict judge_length(std::uint64_t length, std::uint64_t size)
{
    if (length < size)
        return length_verdict::short_of_size;
    return length == size ? length_verdict::exact : length_verdict::over_size;
}
