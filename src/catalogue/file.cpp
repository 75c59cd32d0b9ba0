#include "catalogue/file.h"

#include "support/child_process.h"
#include "support/termination.h"
#include "support/unique_fd.h"
#include "support/updater_log.h"
#include "support/url.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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
std::vector<std::string> curl_command(std::vector<std::string> url_arguments,
                                      const catalogue_file &file)
{
    std::vector<std::string> curl = {"curl", "--connect-timeout", "10", "-m", "60"};
    curl.insert(curl.end(), url_arguments.begin(), url_arguments.end());
    curl.insert(curl.end(), {"--output", file.path()});
    return curl;
}

// curl's configuration line for url. Within double quotes a backslash
// before any character but t, n, r and v stands for that character, so '"'
// and '\' get one; the control characters that would need the others are
// never passed.
std::string config_line(const std::string &url)
{
    std::string line = "url = \"";
    for (char c : url) {
        if (c == '"' || c == '\\')
            line += '\\';
        line += c;
    }
    return line + "\"\n";
}

} // namespace

fetch_result fetch_into(const std::string &url, const catalogue_file &file, std::uint64_t limit)
{
    // The log shows the command as if the URL, masked, were on its command
    // line; curl reads it from its configuration on standard input.
    std::string command = command_text(curl_command({"--url", masked_url(url)}, file));
    if (has_control_character(url))
        return {fetch_result::how::not_passed, std::move(command)};
    unique_fd null_device{open("/dev/null", O_WRONLY | O_CLOEXEC)};
    child_outcome outcome;
    if (null_device.valid()) {
        child_setup setup;
        setup.output_fd = null_device.get();
        setup.input = config_line(url);
        setup.file_size_limit = limit;
        outcome = run_child(curl_command({"--config", "-"}, file), setup);
    }
    if (outcome.exited_with(0))
        return {fetch_result::how::whole, {}};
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

bool fetch_catalogue(const char *url, const catalogue_file &file)
{
    fetch_result got = fetch_into(url, file, catalogue_size_limit);
    switch (got.ended) {
    case fetch_result::how::whole:
        return true;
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
    return false;
}
