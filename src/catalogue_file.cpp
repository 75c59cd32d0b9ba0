#include "catalogue_file.h"

#include "child_process.h"
#include "termination.h"
#include "unique_fd.h"
#include "updater_log.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#define GET_NEW_FW_INFO_LOG(...) UPDATER_LOG_AS("Get_New_Fw_Info", __VA_ARGS__)

catalogue_file::created catalogue_file::create()
{
    std::string path = "/tmp/.fw_xml" + std::to_string(getpid()) + ".tmp";
    // A terminating signal must find the file noted once it exists.
    termination_block held;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Taken, by a planted link say: a fresh unique name instead.
        path = "/tmp/.fw_xmlXXXXXX.tmp";
        fd = mkostemps(path.data(), 4, O_CLOEXEC);
    }
    if (fd < 0)
        return {std::nullopt, errno};
    close(fd);
    // Always fits: the name is short.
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

bool fetch_catalogue(const char *url, const catalogue_file &file)
{
    const std::vector<std::string> curl = {
        "curl", "--connect-timeout", "10", "-m", "60", "--url", url, "--output", file.path()};
    unique_fd null_device{open("/dev/null", O_WRONLY | O_CLOEXEC)};
    std::optional<int> status;
    if (null_device.valid())
        status = run_child(curl, null_device.get());
    if (status == 0)
        return true;
    GET_NEW_FW_INFO_LOG("error: cmd %s", command_text(curl).c_str());
    return false;
}
