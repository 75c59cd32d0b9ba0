// The published size as the catalogue writes it, and what a partial's
// length says against it.
#include "download/published_size.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseSize, TakesDecimalDigitsFromOneTo2To63Minus1)
{
    struct {
        const char *text;
        std::optional<std::uint64_t> size;
    } cases[] = {
        {"1", 1},
        {"3500000", 3500000},
        {"0003500000", 3500000},
        {"9223372036854775807", 9223372036854775807ULL},
        {"00009223372036854775807", 9223372036854775807ULL},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"0", std::nullopt},
        {"000", std::nullopt},
        {"", std::nullopt},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"+42", std::nullopt},
        {"-42", std::nullopt},
        {"0x2a", std::nullopt},
        {"4.2", std::nullopt},
        {"1e6", std::nullopt},
        {"42\n", std::nullopt},
        {"\xd9\xa4\xd9\xa2", std::nullopt},  // Arabic-Indic digits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_size(c.text), c.size);
    }
}

TEST(JudgeLength, ShorterIsContinuedLongerIsNeverTheImage)
{
    struct {
        std::uint64_t length;
        std::uint64_t size;
        length_verdict verdict;
    } cases[] = {
        {0, 1, length_verdict::short_of_size},
        {3499999, 3500000, length_verdict::short_of_size},
        {3500000, 3500000, length_verdict::exact},
        {3500001, 3500000, length_verdict::over_size},
        {largest_image_size, largest_image_size, length_verdict::exact},
        {largest_image_size, 1, length_verdict::over_size},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " of " + std::to_string(c.size));
        EXPECT_EQ(judge_length(c.length, c.size), c.verdict);
    }
}

} // namespace
