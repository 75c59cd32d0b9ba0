// The name a firmware image is saved under: the program's own choice, made
// from the URL's path alone, so that no redirect, header or query decides
// which file in the folder is written.
#pragma once

#include <cstddef>
#include <string>

// Longer names are refused: with ".part" added the name must still fit a
// file system's 255 bytes, and wget would cut a long one.
inline constexpr std::size_t longest_image_name = 200;

struct image_name {
    enum class problem { none, empty, dot, too_long };
    problem why = problem::none;
    // The name, or with problem::dot and problem::too_long the one refused.
    std::string name;
};

// The last path segment, with a '/' or control character that an escape
// yields written back as an upper-case escape, so that the name stays one
// file name.
image_name image_name_of(const std::string &url);
