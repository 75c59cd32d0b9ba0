/*
 * Cuts the fragment, scheme and query off a URL in that order, then decodes and re-escapes the
 * last path segment and the query separately, so that an escaped '/' or '?' cannot move a cut.
 */
#include "wget_file_name.h"

#include "hex_digit.h"

#include <string_view>

namespace {

// A '%' without two hexadecimal digits stands for itself.
std::string decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Decoded bytes are not scanned again: "%252F" gives "%2F", not '/'.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// What a file name cannot hold, or what wget keeps out of it.
std::string escaped_for_file(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not test as below 0x20 where char is
        // signed.
        auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7f) {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::optional<std::string> wget_file_name(const std::string &url)
{
    std::string_view rest = url;
    rest = rest.substr(0, rest.find('#'));
    std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos && rest.find_first_of("/?") > scheme)
        rest.remove_prefix(scheme + 3);

    std::optional<std::string_view> query;
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    // The host ends at the first '/'; without one the path is empty.
    std::size_t slash = rest.rfind('/');
    std::string_view segment =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);

    std::string name = escaped_for_file(decoded(segment));
    // Tested after decoding, so "%2E%2E" is refused like "..".
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    // An empty query still counts: "a?" keeps its '?'.
    if (query)
        name += "?" + escaped_for_file(decoded(*query));
    return name;
}
