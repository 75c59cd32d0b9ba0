// The parts of a URL that more than one part of the program reads.
#pragma once

#include <string>
#include <string_view>

// The URL's last path segment, after its last '/' and before any '?' or
// '#', with its percent escapes decoded once: the name a file is published
// under. Empty when the URL has no path.
std::string last_path_segment(std::string_view url);

// The URL as the log shows it, since every local user may read the log: the
// password of its user part (from the first ':' of the authority to its last
// '@'), the value of every query parameter and the fragment each replaced by
// "***", a query parameter without '=' replaced whole. Scheme, user name,
// host, port and path stand as they are. A text without "scheme://" is read
// from its authority on, so a host string such as "user:pw@host:port" is
// masked the same way. Blanks and control characters before the URL stand
// as they are, and the URL after them is masked. Masking a masked URL
// changes nothing.
std::string masked_url(std::string_view url);

// Whether url holds a control character, which no child is handed: neither
// curl's configuration nor wget's URL list can carry every one of them as
// the command line did.
bool has_control_character(std::string_view url);
