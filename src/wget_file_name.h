// The name under which wget saves a URL, by its default file name rules.
#pragma once

#include <optional>
#include <string>

// The URL's last path segment with its percent escapes decoded, and the
// query appended after a '?' the same way; a '/' or control character that
// an escape yields is written back as an upper-case escape, as wget does.
// Nothing for a segment that is empty, "." or "..": wget would not save
// such a URL under a name of its own.
std::optional<std::string> wget_file_name(const std::string &url);
