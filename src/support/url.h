// The parts of a URL that more than one part of the program reads.
#pragma once

#include <string>
#include <string_view>

// The URL's last path segment, after its last '/' and before any '?' or
// '#', with its percent escapes decoded once: the name a file is published
// under. Empty when the URL has no path.
std::string last_path_segment(std::string_view url);
