// The file the catalogue (or its signature) is fetched into: created by this
// program itself, exclusively and for its owner only, so that nobody can
// have it written through a planted link, and removed when its owner goes,
// or by the termination handler when a signal ends the program first.
#pragma once

#include "build_settings.h"

#include <cstdint>
#include <optional>
#include <string>

// The most the catalogue's temporary file may hold (CMake's
// CNF_CATALOGUE_MAX).
inline constexpr std::uint64_t catalogue_size_limit = CNF_CATALOGUE_MAX;

class catalogue_file {
public:
    // The file, or the errno that kept it from being made. Its name is
    // prefix, the process id and ".tmp", or prefix, six random characters
    // and ".tmp" when that is taken.
    struct created;
    static created create(const char *prefix = "/tmp/.fw_xml");

    catalogue_file(catalogue_file &&other) noexcept;
    catalogue_file &operator=(catalogue_file &&) = delete;
    ~catalogue_file();

    const std::string &path() const { return path_; }

private:
    explicit catalogue_file(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

struct catalogue_file::created {
    std::optional<catalogue_file> file;
    int error = 0;
};

// How a fetch into a catalogue_file went.
struct fetch_result {
    enum class how { whole, failed, over_limit, not_passed };
    how ended;
    // The command that was run, its URL masked, for the log of a failure.
    std::string command;
};

// Fetches url into file with curl, which is stopped at the limit'th byte
// as the bytes arrive, whatever the server announced. A server's own error
// page lands in the file and fails a later step. A URL that curl could not
// be handed exactly is not passed, and curl not started.
fetch_result fetch_into(const std::string &url, const catalogue_file &file, std::uint64_t limit);

// The same for the catalogue: true when fetched; a failure is logged.
bool fetch_catalogue(const char *url, const catalogue_file &file);
