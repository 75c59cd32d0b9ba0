#include "wget_run.h"

#include "child_process.h"
#include "stall_watch.h"
#include "unique_fd.h"
#include "updater_log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#define DO_GET_FIRMWARE_LOG(...) UPDATER_LOG_AS("do_get_firmware", __VA_ARGS__)

namespace {

// How often the folder's size is looked at while wget runs.
constexpr std::chrono::seconds stall_look_interval{2};

// A write that failed with less than this available found the file system
// full: wget writes in blocks of a few KiB, and a file system keeps a few
// blocks of its own back.
constexpr std::uintmax_t full_below_bytes = 64 * 1024;

const char *wget_status_meaning(int status)
{
    switch (status) {
    case 1: return "generic error";
    case 2: return "parse error";
    case 3: return "file I/O error";
    case 4: return "network failure";
    case 5: return "SSL verification failure";
    case 6: return "authentication failure";
    case 7: return "protocol error";
    case 8: return "server issued an error response";
    default: return "unknown";
    }
}

bool no_space_left(const download_folder &folder)
{
    struct statvfs fs {};
    if (fstatvfs(folder.fd(), &fs) != 0)
        return false;
    return static_cast<std::uintmax_t>(fs.f_bavail) * fs.f_frsize < full_below_bytes;
}

} // namespace

std::string joined_path(const download_folder &folder, const std::string &name)
{
    return folder.path() + "/" + name;
}

bool make_way_for_partial(const download_folder &folder, const std::string &part)
{
    const std::string path = joined_path(folder, part);
    struct stat status {};
    if (fstatat(folder.fd(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        DO_GET_FIRMWARE_LOG("download failed: %s cannot be read: %s", path.c_str(),
                            std::strerror(errno));
        return false;
    }
    if (S_ISREG(status.st_mode))
        return true;
    if (!S_ISLNK(status.st_mode)) {
        DO_GET_FIRMWARE_LOG("download failed: %s is not a regular file", path.c_str());
        return false;
    }
    // unlinkat never follows the link it removes.
    if (unlinkat(folder.fd(), part.c_str(), 0) != 0) {
        DO_GET_FIRMWARE_LOG("download failed: stale %s not removed: %s", path.c_str(),
                            std::strerror(errno));
        return false;
    }
    DO_GET_FIRMWARE_LOG("stale %s removed", path.c_str());
    return true;
}

// The run is stopped when the folder gains less than stall_watch::least_gain
// bytes in a whole window.
wget_run run_wget(const char *url, const download_folder &folder, const std::string &part)
{
    unique_fd progress{open(progress_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (!progress.valid())
        return {wget_run::how::no_progress_file, errno};
    // -O rather than -P: no redirect, Content-Disposition header or long
    // query decides the name, nor can a header name another file.
    const std::vector<std::string> wget = {
        "wget", "-q", "-T", "30", "-t", "5", "-c", "--no-cache", "-O", joined_path(folder, part),
        "--show-progress", "--progress=dot:mega", "--", url};
    DO_GET_FIRMWARE_LOG("download fw %.*s", static_cast<int>(longest_path),
                        command_text(wget).c_str());

    stall_watch watch{folder.bytes().value_or(0), stall_watch::clock::now()};
    child_setup setup;
    setup.output_fd = progress.get();
    setup.inherited_fds = {folder.fd()};
    setup.watch_interval = stall_look_interval;
    setup.keep_running = [&] {
        // A folder that cannot be read this time tells nothing either way.
        std::optional<std::uintmax_t> bytes = folder.bytes();
        return !bytes || !watch.stalled(*bytes, stall_watch::clock::now());
    };
    child_outcome outcome = run_child(wget, setup);
    switch (outcome.ended) {
    case child_outcome::how::exited:
        if (outcome.value == 0)
            return {wget_run::how::finished};
        return {wget_run::how::failed, outcome.value};
    case child_outcome::how::signalled:
        return {wget_run::how::killed, outcome.value};
    case child_outcome::how::stopped:
        return {wget_run::how::stalled};
    case child_outcome::how::not_started:
        break;
    }
    return {wget_run::how::not_started, outcome.value};
}

wget_run fetch_again(const char *url, const download_folder &folder, const std::string &part,
                     refetch why)
{
    if (unlinkat(folder.fd(), part.c_str(), 0) != 0)
        return {wget_run::how::partial_kept, errno};
    const std::string path = joined_path(folder, part);
    switch (why) {
    case refetch::stale:
        DO_GET_FIRMWARE_LOG("stale %s removed", path.c_str());
        break;
    case refetch::mismatch:
        DO_GET_FIRMWARE_LOG("sha256 mismatch: %s", path.c_str());
        break;
    }
    return run_wget(url, folder, part);
}

void log_failed_run(const wget_run &run, const char *url, const std::string &path)
{
    const char *error = std::strerror(run.value);
    switch (run.ended) {
    case wget_run::how::finished:
        break;
    case wget_run::how::failed:
        DO_GET_FIRMWARE_LOG("download failed: wget exit status %d (%s)", run.value,
                            wget_status_meaning(run.value));
        break;
    case wget_run::how::killed:
        DO_GET_FIRMWARE_LOG("download failed: wget ended by signal %d", run.value);
        break;
    case wget_run::how::stalled:
        DO_GET_FIRMWARE_LOG("download stalled: %s", url);
        break;
    case wget_run::how::not_started:
        DO_GET_FIRMWARE_LOG("download failed: wget not started: %s", error);
        break;
    case wget_run::how::no_progress_file:
        DO_GET_FIRMWARE_LOG("download failed: progress file %s not opened: %s", progress_path,
                            error);
        break;
    case wget_run::how::partial_kept:
        DO_GET_FIRMWARE_LOG("download failed: stale %s not removed: %s", path.c_str(), error);
        break;
    }
}

void clear_after_failed_run(const download_folder &folder, const std::string &part)
{
    struct stat status {};
    if (fstatat(folder.fd(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode))
        return;
    const std::string path = joined_path(folder, part);
    if (status.st_size == 0) {
        // Nothing is lost if it stays after all.
        (void)unlinkat(folder.fd(), part.c_str(), 0);
        return;
    }
    if (!no_space_left(folder))
        return;
    if (unlinkat(folder.fd(), part.c_str(), 0) != 0) {
        DO_GET_FIRMWARE_LOG("no space left: partial %s not removed: %s", path.c_str(),
                            std::strerror(errno));
        return;
    }
    DO_GET_FIRMWARE_LOG("no space left: partial %s removed", path.c_str());
}
