#include "download/image_name.h"

#include "support/url.h"

namespace {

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
