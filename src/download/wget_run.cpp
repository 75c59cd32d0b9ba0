#include "download/wget_run.h"

#include "download/stall_watch.h"
#include "support/child_process.h"
#include "support/unique_fd.h"
#include "support/updater_log.h"
#include "support/url.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#define DO_GET_FIRMWARE_LOG(...) UPDATER_LOG_AS("do_get_firmware", __VA_ARGS__)

namespace {

// How often the folder's size is looked at while wget runs.
constexpr std::chrono::seconds stall_look_interval{2};

// The file size cap holds for wget's progress file too, which for a tiny
// image may outgrow the image: the cap never goes below this, and a longer
// partial is refused after the run instead.
constexpr std::uint64_t progress_room = 64 * 1024;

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

} // namespace

std::string joined_path(const download_folder &folder, const std::string &name)
{
    return folder.path() + "/" + name;
}

// The run is stopped when the folder gains less than stall_watch::least_gain
// bytes in a whole window, or when the deadline passed.
wget_run run_wget(const char *url, const download_folder &folder, const std::string &part,
                  const wget_bounds &bounds)
{
    // wget takes its URL list on standard input, one URL a line, each with
    // the blanks at its ends dropped.
    const std::string_view text = url;
    if (has_control_character(text) || text.empty() || text.front() == ' ' ||
        text.back() == ' ')
        return {wget_run::how::not_passed};
    unique_fd progress{open(progress_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (!progress.valid())
        return {wget_run::how::no_progress_file, errno};
    // -O rather than -P: no redirect, Content-Disposition header or long
    // query decides the name, nor can a header name another file.
    std::vector<std::string> wget = {
        "wget", "-q", "-T", "30", "-t", "5", "-c", "--no-cache", "-O", joined_path(folder, part),
        "--show-progress", "--progress=dot:mega", "--", masked_url(url)};
    // Logged as if the URL, masked, ended the command line.
    DO_GET_FIRMWARE_LOG("download fw %.*s", static_cast<int>(longest_path),
                        command_text(wget).c_str());
    wget.pop_back();
    wget.back() = "--input-file=-";

    stall_watch watch{folder.bytes().value_or(0), stall_watch::clock::now()};
    std::chrono::steady_clock::time_point next_stall_look =
        std::chrono::steady_clock::now() + stall_look_interval;
    wget_run::how stopped = wget_run::how::stalled;
    child_setup setup;
    setup.output_fd = progress.get();
    setup.input = std::string(url) + "\n";
    setup.inherited_fds = {folder.fd()};
    // wget creates the partial, 0666 less its mask: under a mask without
    // the group's and others' write bits the file is never writable by
    // them, from the instant it exists, whatever mask the program got.
    // Making it so afterwards (fchmod) would come too late: a process that
    // opened it for writing meanwhile keeps that descriptor, and could
    // rewrite bytes the digest has read. A partial found writable by them
    // is never continued (the partial's rules remove it), so the image that
    // takes its name is never writable by them either.
    setup.umask_bits = S_IWGRP | S_IWOTH;
    setup.watch_interval = std::min<std::chrono::milliseconds>(bounds.look_interval,
                                                               stall_look_interval);
    if (bounds.size)
        setup.file_size_limit = std::max(*bounds.size, progress_room);
    setup.keep_running = [&] {
        if (bounds.on_look)
            bounds.on_look();
        const auto now = std::chrono::steady_clock::now();
        if (bounds.deadline && bounds.deadline->passed(now)) {
            stopped = wget_run::how::too_slow;
            return false;
        }
        if (now < next_stall_look)
            return true;
        next_stall_look = now + stall_look_interval;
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
        if (bounds.size && outcome.value == SIGXFSZ)
            return {wget_run::how::over_size};
        return {wget_run::how::killed, outcome.value};
    case child_outcome::how::stopped:
        return {stopped};
    case child_outcome::how::not_started:
        break;
    }
    return {wget_run::how::not_started, outcome.value};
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
        DO_GET_FIRMWARE_LOG("download stalled: %s", masked_url(url).c_str());
        break;
    case wget_run::how::not_passed:
        DO_GET_FIRMWARE_LOG("error: URL not passed: %s", masked_url(url).c_str());
        break;
    case wget_run::how::too_slow:
    case wget_run::how::over_size:
        // Logged by the partial's rules, which know the size.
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
