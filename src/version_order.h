// The order of firmware version texts.
#pragma once

#include <string_view>

// Below, equal to or above zero as version a is older than, the same as or
// newer than version b. Components split at '.' compare from the left, a
// missing or empty component counting as "0"; within a component, runs of
// digits compare by value and rank below runs of other bytes, which compare
// byte by byte. A total order: 4.3 == 4.3.0, 6 < 6a, 4.3.1a < 4.3.2 < 4.3.10.
int compare_versions(std::string_view a, std::string_view b);
