#include "support/url.h"

#include "support/hex_digit.h"

#include <algorithm>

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

namespace {

constexpr std::string_view hidden = "***";

bool is_scheme_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
}

// A blank or a control character: neither begins a URL.
bool is_blank_or_control(char c)
{
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
}

// Where the authority begins: after "scheme://" or a leading "//", else at
// the start.
std::size_t authority_start(std::string_view url)
{
    std::size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos && scheme_end > 0) {
        std::string_view scheme = url.substr(0, scheme_end);
        bool is_scheme = true;
        for (char c : scheme)
            is_scheme = is_scheme && is_scheme_character(c);
        if (is_scheme)
            return scheme_end + 3;
    }
    return url.substr(0, 2) == "//" ? 2 : 0;
}

// A query's parameters, each as name=*** or *** whole; empty ones stay.
void append_masked_query(std::string &out, std::string_view query)
{
    while (true) {
        std::size_t end = query.find('&');
        std::string_view parameter = query.substr(0, end);
        std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos)
            out.append(parameter.substr(0, equals + 1)).append(hidden);
        else if (!parameter.empty())
            out.append(hidden);
        if (end == std::string_view::npos)
            return;
        out += '&';
        query.remove_prefix(end + 1);
    }
}

} // namespace

std::string masked_url(std::string_view url)
{
    // What comes before the URL (a catalogue's line break and indent, say)
    // stands as it is: taken for part of a scheme, it would hide the
    // authority, and the password after it would stand too.
    std::size_t lead = 0;
    while (lead < url.size() && is_blank_or_control(url[lead]))
        ++lead;
    std::string out(url.substr(0, lead));
    url.remove_prefix(lead);
    const std::size_t start = authority_start(url);
    std::size_t authority_end = url.find_first_of("/?#", start);
    if (authority_end == std::string_view::npos)
        authority_end = url.size();
    const std::string_view authority = url.substr(start, authority_end - start);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    if (at != std::string_view::npos && colon < at)
        out.append(url.substr(0, start + colon + 1)).append(hidden).append(authority.substr(at));
    else
        out.append(url.substr(0, authority_end));

    std::string_view rest = url.substr(authority_end);
    const std::size_t fragment = rest.find('#');
    const std::size_t query = rest.substr(0, fragment).find('?');
    out.append(rest.substr(0, std::min(query, fragment)));
    if (query != std::string_view::npos) {
        out += '?';
        append_masked_query(out, rest.substr(query + 1, fragment == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : fragment - query - 1));
    }
    if (fragment != std::string_view::npos) {
        out += '#';
        if (fragment + 1 < rest.size())
            out.append(hidden);
    }
    return out;
}

bool has_control_character(std::string_view url)
{
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}
