// The SHA-256 digest a catalogue publishes for a firmware image, and the
// digest of the image that arrived.
#pragma once

#include <array>
#include <optional>
#include <string_view>

using sha256_digest = std::array<unsigned char, 32>;

// The digest written as 64 hexadecimal digits, in either case. Anything
// else, blanks around the digits included, gives nothing.
std::optional<sha256_digest> parse_sha256(std::string_view text);

// The digest of the file at path, read in blocks of a fixed size so that
// memory does not grow with the file; nothing when it cannot be read.
std::optional<sha256_digest> sha256_of_file(const char *path);

// The same for a file already open for reading, from its current offset.
std::optional<sha256_digest> sha256_of_fd(int fd);
