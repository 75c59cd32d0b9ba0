// The URL masker over arbitrary texts: it never fails, masking a masked
// text changes nothing, and for a URL built from parts it hides exactly the
// password, the query values and the fragment, whatever bytes they hold.
#include "fuzz_support.h"
#include "support/url.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

void require(bool holds, const char *what, std::string_view input)
{
    if (!holds)
        fuzz_support::require(false, "fuzz_url", std::string(what) + " for \"" +
                                                     std::string(input) + "\"");
}

// The next part of the input up to a 0x01 byte, with the bytes that would
// end it in a URL dropped.
std::string next_part(std::string_view &input, std::string_view excluded)
{
    std::size_t end = input.find('\x01');
    std::string part;
    for (char c : input.substr(0, end))
        if (excluded.find(c) == std::string_view::npos)
            part += c;
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return part;
}

// scheme, user, password, host, path, then query parameters as name and
// value, the last part the fragment; the URL and its expected masked form.
void check_built(std::string_view input)
{
    const std::string_view whole = input;
    std::string scheme;
    for (char c : next_part(input, "\x01"))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')
            scheme += c;
    std::string user = next_part(input, "\x01:/?#@");
    std::string password = next_part(input, "\x01/?#");
    std::string host = next_part(input, "\x01/?#@");
    std::string path = "/" + next_part(input, "\x01?#");
    if (scheme.empty())
        scheme = "http";
    std::string url = scheme + "://" + user + ":" + password + "@" + host + path;
    std::string masked = scheme + "://" + user + ":***@" + host + path;
    char separator = '?';
    while (!input.empty() && input.find('\x01') != std::string_view::npos) {
        std::string name = next_part(input, "\x01=&#");
        std::string value = next_part(input, "\x01&#");
        url += separator + name + "=" + value;
        masked += separator + name + "=***";
        separator = '&';
    }
    std::string fragment = next_part(input, "\x01");
    if (!fragment.empty()) {
        url += "#" + fragment;
        masked += "#***";
    }
    require(masked_url(url) == masked, "parts not masked as built", whole);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::string once = masked_url(input);
    require(masked_url(once) == once, "masking twice changes the text", input);
    check_built(input);
    return 0;
}
