#include "download/image_name.h"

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

// What a file name cannot hold, or what would make a log line or a
// printed line of it ambiguous.
std::string escaped_for_file(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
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

image_name image_name_of(const std::string &url)
{
    std::string name = escaped_for_file(last_path_segment(url));
    if (name.empty())
        return {image_name::problem::empty, {}};
    if (name == "." || name == "..")
        return {image_name::problem::dot, name};
    if (name.size() > longest_image_name)
        return {image_name::problem::too_long, name};
    return {image_name::problem::none, name};
}
