// The file the catalogue (or its signature) is fetched into: created by this
// program itself, exclusively and for its owner only, so that nobody can
// have it written through a planted link, and removed when its owner goes,
// or by the termination handler when a signal ends the program first.
#pragma once

#include "build_settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The validators an earlier answer carried, as the server sent them; a
// request that carries one asks for the body only when it has changed.
struct answer_validators {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    bool any() const { return etag || last_modified; }
    bool operator==(const answer_validators &other) const
    {
        return etag == other.etag && last_modified == other.last_modified;
    }
};

// How a fetch into a catalogue_file went.
struct fetch_result {
    // whole: curl succeeded and, over HTTP or HTTPS, the answer was 200.
    // not_modified: a 304 to a request that carried validators; the file
    // holds nothing of use. answer_status: any other HTTP status; the
    // body in the file is never to be read.
    enum class how { whole, not_modified, answer_status, failed, over_limit, not_passed };
    how ended;
    // The command that was run, its URL masked, for the log of a failure.
    std::string command = {};
    // The answer's HTTP status; 0 for other schemes or none read.
    int status = 0;
    // The validators of the answer's headers.
    answer_validators validators = {};
};

// Whether url is fetched over HTTP or HTTPS (a URL without a scheme is
// HTTP to curl), whose answers carry a status that decides.
bool is_http_url(std::string_view url);

// The status and validators in a header dump of curl's: those of the last
// answer it holds (an interim 1xx, or a proxy's, comes before the real one).
struct answer_headers {
    int status = 0;
    answer_validators validators;
};
answer_headers parse_answer_headers(std::string_view dump);

// Fetches url into file with curl, asking for a compressed answer (the
// file holds the decoded bytes), which is stopped at the limit'th byte as
// the bytes arrive, whatever the server announced. The answer's status is
// read from its headers: over HTTP and HTTPS only a 200 (or a 304 to a
// request that carried validators) is a body to read. A URL that curl
// could not be handed exactly is not passed, and curl not started; a
// validator that could not be is not sent. send, when given, holds the
// validators the request carries.
fetch_result fetch_into(const std::string &url, const catalogue_file &file, std::uint64_t limit,
                        const answer_validators *send = nullptr);

// The same for the catalogue: a failure is logged ("error: catalogue
// answer HTTP %d" for a status that is not read).
fetch_result fetch_catalogue(const char *url, const catalogue_file &file,
                             const answer_validators *send = nullptr);
