#include "check_new_firmware.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

struct version_case {
    const char *installed;
    const char *published;
    int newer;
};

void PrintTo(const version_case &c, std::ostream *out)
{
    *out << '"' << c.installed << "\" / \"" << c.published << '"';
}

class HasNewFw : public ::testing::TestWithParam<version_case> {};

TEST_P(HasNewFw, OrdersVersionsByComponent)
{
    const version_case &c = GetParam();
    EXPECT_EQ(has_new_fw(c.installed, c.published), c.newer)
        << "installed " << c.installed << ", published " << c.published;
}

INSTANTIATE_TEST_SUITE_P(Table, HasNewFw, ::testing::Values(
    version_case{"4.3.6", "4.4.0", 1},
    version_case{"4.4.0", "4.3.6", 0},
    version_case{"4.10.0", "4.9.0", 0},          // not a plain character order
    version_case{"4.9.0", "4.10.0", 1},
    version_case{"4.3", "4.3.1", 1},
    version_case{"4.3.1", "4.3", 0},
    version_case{"4.3", "4.3.0", 0},             // trailing zeros do not count
    version_case{"4.3.0", "4.3", 0},
    version_case{"4.3", "4.3.00", 0},
    version_case{"4.3", "4.3.", 0},              // an empty component is zero
    version_case{"4..3", "4.0.3", 0},
    version_case{"4.3", "4.3.beta", 1},
    version_case{"4.3.6", "4.3.06", 0},          // leading zeros do not count
    version_case{"4.3.6", "4.3.6a", 1},
    version_case{"4.3.6a", "4.3.6b", 1},
    version_case{"4.3.6b", "4.3.6a", 0},
    version_case{"", "4.3.6", 0},
    version_case{"4.3.6", "", 0},
    version_case{"4.3.6", "4.3.6", 0},
    // Mixed components compare run by run: 4.3.1a < 4.3.9 < 4.3.10, where a
    // byte order made a circle and offered 4.3.1a to a device on 4.3.10.
    version_case{"4.3.10", "4.3.1a", 0},
    version_case{"4.3.1a", "4.3.10", 1},
    version_case{"4.3.1a", "4.3.2", 1},
    version_case{"4.3.9", "4.3.1a", 0},
    version_case{"4.3.1a", "4.3.9", 1},
    version_case{"4.3.9", "4.3.10", 1},
    version_case{"4.3.rc10", "4.3.rc9", 0},
    version_case{"4.3.rc9", "4.3.rc10", 1},
    version_case{"4.3.1a2", "4.3.1a10", 1},
    // A component that is no number is newer than the missing one, which
    // counts as 0, whatever its bytes: 4.3 == 4.3.0 < 4.3.-1.
    version_case{"4.3", "4.3.-1", 1},
    version_case{"4.3.0", "4.3.-1", 1},
    version_case{"4.3.-1", "4.3", 0},
    version_case{"4.3.-1", "4.3.0", 0},
    // Digit runs far beyond 64 bits compare by value, without overflow.
    version_case{"4.99999999999999999999999999", "4.100000000000000000000000000", 1},
    version_case{"4.100000000000000000000000000", "4.99999999999999999999999999", 0},
    version_case{"4.0000000000000000000000000001", "4.2", 1},
    // Bytes of 0x80 and above rank above every ASCII character.
    version_case{"4.3.z", "4.3.\xc3\xa9", 1},
    version_case{"4.3.\xc3\xa9", "4.3.z", 0},
    // A digit run ranks below any other run.
    version_case{"4.3.rc1", "4.3.1", 0},
    version_case{"4.3.1", "4.3.rc1", 1}));

// Versions made of the bytes that matter to the order: digits with leading
// zeros, dots, letters, a dash and a byte above 0x7f.
std::vector<std::string> generated_versions(std::size_t count)
{
    const std::string alphabet = "0012399..ab-\xe9";
    std::mt19937 random{20261215};
    std::uniform_int_distribution<std::size_t> length{1, 7}, pick{0, alphabet.size() - 1};
    std::vector<std::string> versions;
    while (versions.size() < count) {
        std::string version;
        for (std::size_t n = length(random); n > 0; --n)
            version += alphabet[pick(random)];
        versions.push_back(version);
    }
    return versions;
}

TEST(HasNewFw, IsATotalOrderOverGeneratedVersions)
{
    const std::vector<std::string> versions = generated_versions(70);
    auto newer = [](const std::string &a, const std::string &b) {
        return has_new_fw(a.c_str(), b.c_str()) == 1;  // b newer than a
    };
    // b is at least as new as a; an order is total when this is transitive
    // and newer is never both ways.
    auto not_older = [&](const std::string &a, const std::string &b) { return !newer(b, a); };
    for (const std::string &a : versions) {
        EXPECT_FALSE(newer(a, a + ".0") || newer(a + ".0", a)) << a;
        EXPECT_FALSE(newer(a, a + ".00.") || newer(a + ".00.", a)) << a;
        for (const std::string &b : versions) {
            ASSERT_FALSE(newer(a, b) && newer(b, a)) << a << " / " << b;
            for (const std::string &c : versions) {
                if (not_older(a, b) && not_older(b, c)) {
                    ASSERT_TRUE(not_older(a, c)) << a << " <= " << b << " <= " << c;
                }
                if (newer(a, b) && newer(b, c)) {
                    ASSERT_TRUE(newer(a, c)) << a << " < " << b << " < " << c;
                }
            }
        }
    }
}

TEST(IsAlphabetNum, AcceptsOnlyAsciiLettersAndDigits)
{
    struct {
        const char *text;
        int expected;
    } cases[] = {
        {"20261201", 1}, {"abcXYZ09", 1}, {"", 1},
        {"2026-12", 0}, {"2026 12", 0}, {"4.4", 0}, {"a_b", 0},
        {"12\n", 0}, {"\xc3\xa9", 0}, {"abc\x80", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Is_Alphabet_Num(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(Is_Alphabet_Num(nullptr), 0);
}

TEST(FirmInfo, StartsAbsentAndKeepsEmptyApartFromAbsent)
{
    std::unique_ptr<firm_info> info = new_firm_info();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->version);
    EXPECT_FALSE(info->download_server[2]);
    set_field(info->version, "");
    ASSERT_TRUE(info->version);
    EXPECT_EQ(*info->version, "");
}

TEST(FirmInfo, LaterValueReplacesEarlierAndCopiesAreOwned)
{
    std::unique_ptr<firm_info> info = new_firm_info();
    char text[] = "4.3.6";
    set_field(info->version, text);
    text[0] = '9';
    EXPECT_EQ(*info->version, "4.3.6");
    set_field(info->version, "4.4.0");
    EXPECT_EQ(*info->version, "4.4.0");
    set_field(info->version, nullptr);
    EXPECT_FALSE(info->version);
}

TEST(FirmInfo, ReleaseTakesNullFreshAndFilledRecords)
{
    EXPECT_EQ(free_firm_info(nullptr), 0);
    EXPECT_EQ(free_firm_info(new_firm_info()), 0);
    std::unique_ptr<firm_info> info = new_firm_info();
    for (auto &server : info->download_server)
        set_field(server, "http://mirror.test/");
    set_field(info->start_time, "now");
    EXPECT_EQ(free_firm_info(std::move(info)), 0);
}

} // namespace
