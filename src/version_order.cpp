#include "version_order.h"

#include <algorithm>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int sign(int value)
{
    return (value > 0) - (value < 0);
}

// Takes the next dot-separated component off rest; an exhausted text keeps
// giving "0", so that trailing zero components do not count.
std::string_view take_component(std::string_view &rest)
{
    std::size_t dot = rest.find('.');
    std::string_view component = rest.substr(0, dot);
    rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
    return component.empty() ? "0" : component;
}

// Takes the maximal run of digits, or of other bytes, off the front of rest.
std::string_view take_run(std::string_view &rest)
{
    const bool digits = is_digit(rest.front());
    std::size_t end = 1;
    while (end < rest.size() && is_digit(rest[end]) == digits)
        ++end;
    std::string_view run = rest.substr(0, end);
    rest.remove_prefix(end);
    return run;
}

// Digit runs by value, of any length; string_view compares other runs as
// unsigned bytes; a digit run ranks below any other run.
int compare_runs(std::string_view a, std::string_view b)
{
    const bool a_number = is_digit(a.front()), b_number = is_digit(b.front());
    if (a_number != b_number)
        return a_number ? -1 : 1;
    if (a_number) {
        a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
        b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
    }
    return sign(a.compare(b));
}

int compare_components(std::string_view a, std::string_view b)
{
    while (!a.empty() && !b.empty()) {
        int order = compare_runs(take_run(a), take_run(b));
        if (order != 0)
            return order;
    }
    // Every run compared was equal: more runs is newer (6 < 6a).
    return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
}

} // namespace

int compare_versions(std::string_view a, std::string_view b)
{
    while (!a.empty() || !b.empty()) {
        int order = compare_components(take_component(a), take_component(b));
        if (order != 0)
            return order;
    }
    return 0;
}
