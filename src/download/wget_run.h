// One wget run into the locked destination folder: it writes the partial
// image the program names, holds the folder's lock while it lives, writes
// its progress where the updater watches, and is stopped when the download
// stalls, runs past its deadline or would write past its size.
#pragma once

#include "download/download_deadline.h"
#include "download/download_folder.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Also the longest invocation text logged.
inline constexpr std::size_t longest_path = 511;
inline constexpr const char *progress_path = "/usr/share/updater/.download_progress";

// How one wget run ended.
struct wget_run {
    enum class how { finished, failed, killed, stalled, too_slow, over_size, not_started,
                     no_progress_file, partial_kept, not_passed };
    how ended;
    // The exit status, the signal or the errno, as the case may be.
    int value = 0;
};

// wget's exit status for a file it could not write.
inline constexpr int wget_file_error = 3;

// The path as the log shows it: the folder's and the name joined by '/'.
std::string joined_path(const download_folder &folder, const std::string &name);

// What bounds a run beyond the stall watch, and what is done meanwhile.
struct wget_bounds {
    // The published size: wget writes no byte past it.
    std::optional<std::uint64_t> size;
    // The attempt's deadline.
    std::optional<download_deadline> deadline;
    // Called at every look while wget runs, every look_interval.
    std::function<void()> on_look;
    std::chrono::milliseconds look_interval{2000};
};

// Runs wget once for url, continuing or writing the partial named part in
// folder; logs the command. A URL that wget could not be handed exactly is
// not passed, and wget not started.
wget_run run_wget(const char *url, const download_folder &folder, const std::string &part,
                  const wget_bounds &bounds);

// Logs why a run that did not finish failed.
void log_failed_run(const wget_run &run, const char *url, const std::string &path);
