#include "catalogue/file.h"

#include "support/child_process.h"
#include "support/file_read.h"
#include "support/positive_decimal.h"
#include "support/termination.h"
#include "support/unique_fd.h"
#include "support/updater_log.h"
#include "support/url.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <iterator>
#include <utility>
#include <vector>

#define GET_NEW_FW_INFO_LOG(...) UPDATER_LOG_AS("Get_New_Fw_Info", __VA_ARGS__)

catalogue_file::created catalogue_file::create(const char *prefix)
{
    std::string path = prefix + std::to_string(getpid()) + ".tmp";
    // A terminating signal must find the file noted once it exists.
    termination_block held;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Taken, by a planted link say: a fresh unique name instead.
        path = std::string(prefix) + "XXXXXX.tmp";
        fd = mkostemps(path.data(), 4, O_CLOEXEC);
    }
    if (fd < 0)
        return {std::nullopt, errno};
    close(fd);
    // Always fits: the names are short, and the program has at most two
    // files at a time, the catalogue's and its signature's.
    (void)note_temporary_file(path.c_str());
    return {catalogue_file{std::move(path)}, 0};
}

catalogue_file::catalogue_file(catalogue_file &&other) noexcept
    : path_(std::exchange(other.path_, {}))
{
}

catalogue_file::~catalogue_file()
{
    if (path_.empty())
        return;
    termination_block held;
    unlink(path_.c_str());
    forget_temporary_file(path_.c_str());
}

namespace {

// The command with the arguments that name the URL in the middle.
std::vector<std::string> curl_command(const char *url_option, const std::string &url_value,
                                      const catalogue_file &file)
{
    // The answer's headers go to standard output, where the program reads
    // its status and validators; --silent keeps curl's meter out of it.
    const char *const arguments[] = {
        "curl",   "--connect-timeout",   "10",           "-m",       "60",
        url_option, url_value.c_str(), "--output", file.path().c_str(), "--compressed",
        "--silent", "--dump-header",   "-",
    };
    return {std::begin(arguments), std::end(arguments)};
}

// A header dump is small: curl itself refuses headers over 100 KiB.
constexpr std::size_t header_dump_limit = 256 * 1024;

bool same_letters(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Appends curl's configuration line "option = \"prefix value\"" to
// config. Within double quotes a backslash before any character but t, n,
// r and v stands for that character, so '"' and '\' get one; the control
// characters that would need the others are never passed.
void add_config_line(std::string &config, const char *option, const char *prefix,
                     std::string_view value)
{
    config += option;
    config += " = \"";
    config += prefix;
    for (char c : value) {
        if (c == '"' || c == '\\')
            config += '\\';
        config += c;
    }
    config += "\"\n";
}

// A header line for curl's configuration, or nothing when the value could
// not be handed over exactly.
void add_header(std::string &config, const char *prefix, const std::optional<std::string> &value)
{
    if (value && !has_control_character(*value))
        add_config_line(config, "header", prefix, *value);
}

} // namespace

bool is_http_url(std::string_view url)
{
    const std::size_t scheme_end = url.find("://");
    return scheme_end == std::string_view::npos ||
           (scheme_end == 4 && strncasecmp(url.data(), "http", 4) == 0) ||
           (scheme_end == 5 && strncasecmp(url.data(), "https", 5) == 0);
}

answer_headers parse_answer_headers(std::string_view dump)
{
    answer_headers out;
    while (!dump.empty()) {
        const std::size_t end = dump.find('\n');
        std::string_view line = trimmed(dump.substr(0, end));
        dump.remove_prefix(end == std::string_view::npos ? dump.size() : end + 1);
        if (line.substr(0, 5) == "HTTP/") {
            out = {};
            const std::size_t blank = line.find(' ');
            std::string_view code =
                blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1, 3);
            const std::optional<std::uint64_t> status = parse_positive_decimal(code);
            out.status = code.size() == 3 && status && *status >= 100 ? static_cast<int>(*status) : 0;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        std::optional<std::string> *field = same_letters(name, "etag") ? &out.validators.etag
                                            : same_letters(name, "last-modified")
                                                ? &out.validators.last_modified
                                                : nullptr;
        if (field)
            *field = std::string{trimmed(line.substr(colon + 1))};
    }
    return out;
}

fetch_result fetch_into(const std::string &url, const catalogue_file &file, std::uint64_t limit,
                        const answer_validators *send)
{
    // The log shows the command as if the URL, masked, were on its command
    // line; curl reads it from its configuration on standard input.
    std::string command = command_text(curl_command("--url", masked_url(url), file));
    if (has_control_character(url))
        return {fetch_result::how::not_passed, std::move(command)};
    unique_fd headers{memfd_create("curl-headers", MFD_CLOEXEC)};
    child_outcome outcome;
    if (headers.valid()) {
        child_setup setup;
        setup.output_fd = headers.get();
        std::string &config = setup.input.emplace();
        add_config_line(config, "url", "", url);
        if (send) {
            add_header(config, "If-None-Match: ", send->etag);
            add_header(config, "If-Modified-Since: ", send->last_modified);
        }
        setup.file_size_limit = limit;
        outcome = run_child(curl_command("--config", "-", file), setup);
    }
    if (outcome.exited_with(0)) {
        if (!is_http_url(url))
            return {fetch_result::how::whole};
        std::optional<std::string> dump;
        if (lseek(headers.get(), 0, SEEK_SET) == 0)
            dump = read_at_most(headers.get(), header_dump_limit);
        answer_headers answer = parse_answer_headers(dump ? *dump : std::string_view{});
        fetch_result result{fetch_result::how::answer_status, std::move(command), answer.status,
                            std::move(answer.validators)};
        if (answer.status == 200)
            result.ended = fetch_result::how::whole;
        else if (answer.status == 304 && send && send->any())
            result.ended = fetch_result::how::not_modified;
        return result;
    }
    // SIGXFSZ ends curl at the limit; a curl that blocked it got EFBIG
    // instead and failed with a full file.
    struct stat status {};
    const bool full = stat(file.path().c_str(), &status) == 0 &&
                      static_cast<std::uint64_t>(status.st_size) >= limit;
    const bool over =
        (outcome.ended == child_outcome::how::signalled && outcome.value == SIGXFSZ) ||
        (outcome.ended == child_outcome::how::exited && full);
    return {over ? fetch_result::how::over_limit : fetch_result::how::failed, std::move(command)};
}

fetch_result fetch_catalogue(const char *url, const catalogue_file &file,
                             const answer_validators *send)
{
    fetch_result got = fetch_into(url, file, catalogue_size_limit, send);
    switch (got.ended) {
    case fetch_result::how::whole:
    case fetch_result::how::not_modified:
        break;
    case fetch_result::how::answer_status:
        GET_NEW_FW_INFO_LOG("error: catalogue answer HTTP %d", got.status);
        break;
    case fetch_result::how::failed:
        GET_NEW_FW_INFO_LOG("error: cmd %s", got.command.c_str());
        break;
    case fetch_result::how::not_passed:
        GET_NEW_FW_INFO_LOG("error: URL not passed: %s", masked_url(url).c_str());
        break;
    case fetch_result::how::over_limit:
        GET_NEW_FW_INFO_LOG("error: catalogue over %llu bytes",
                            static_cast<unsigned long long>(catalogue_size_limit));
        break;
    }
    return got;
}
