#include "support/url.h"

#include "support/hex_digit.h"

namespace {

// A '%' without two hexadecimal digits stands for itself.
std::string decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::string last_path_segment(std::string_view url)
{
    std::string_view rest = url;
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos && rest.find('/') > scheme)
        rest.remove_prefix(scheme + 3);
    // The host ends at the first '/'; without one the path is empty.
    std::size_t slash = rest.rfind('/');
    std::string_view segment =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    return decoded(segment);
}
