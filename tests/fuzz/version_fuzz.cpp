// The version order over arbitrary texts: up to three versions, one per
// line of the input, must be ordered totally, with trailing zero
// components not counting, and has_new_fw must agree with the order.
#include "check_new_firmware.h"
#include "fuzz_support.h"
#include "version_order.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// The texts under test, kept here so that require can quote them in a failure. They point into the
// fuzzer's buffer and are set anew for each input.
std::string_view a, b, c;

void require(bool holds, const char *what)
{
    // Tested here first, so that the message is put together only for a failure and not on every
    // check.
    if (!holds)
        fuzz_support::require(false, "fuzz_version",
                              std::string(what) + " for \"" + std::string(a) + "\", \"" +
                                  std::string(b) + "\", \"" + std::string(c) + "\"");
}

int sign(int value)
{
    // Reduces a comparison to -1, 0 or 1, so that only its direction counts and negating it cannot
    // overflow.
    return (value > 0) - (value < 0);
}

void check_pair(std::string_view x, std::string_view y)
{
    const int order = compare_versions(x, y);
    require(sign(order) == -sign(compare_versions(y, x)), "not antisymmetric");
    const std::string installed(x), published(y);
    // has_new_fw takes C strings, which end at the first NUL, so a text holding one would reach it
    // cut short and the two answers would be about different versions.
    if (!installed.empty() && !published.empty() && installed.find('\0') == std::string::npos &&
        published.find('\0') == std::string::npos)
        require(has_new_fw(installed.c_str(), published.c_str()) == (order < 0),
                "has_new_fw disagrees with the order");
}

void check_triple(std::string_view x, std::string_view y, std::string_view z)
{
    if (compare_versions(x, y) <= 0 && compare_versions(y, z) <= 0)
        require(compare_versions(x, z) <= 0, "not transitive");
}

void check_one(std::string_view x)
{
    require(compare_versions(x, x) == 0, "not reflexive");
    for (const char *zeros : {".0", ".", ".00", ".0.0"})
        require(compare_versions(x, std::string(x) + zeros) == 0, "trailing zeros count");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string_view *texts[] = {&a, &b, &c};
    for (std::string_view *text : texts) {
        std::size_t end = input.find('\n');
        *text = input.substr(0, end);
        // "1.0\n1.1" gives a = "1.0", b = "1.1" and an empty c; whatever follows a third line end
        // is ignored.
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    }
    for (std::string_view x : {a, b, c})
        check_one(x);
    check_pair(a, b);
    check_pair(b, c);
    check_pair(a, c);
    // check_triple passes over a triple that is not already in order, so all six arrangements are
    // tried to reach one that is.
    const std::string_view order[][3] = {{a, b, c}, {a, c, b}, {b, a, c},
                                         {b, c, a}, {c, a, b}, {c, b, a}};
    for (const auto &triple : order)
        check_triple(triple[0], triple[1], triple[2]);
    return 0;
}
