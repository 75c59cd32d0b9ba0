// One wget run into the locked destination folder: it holds the folder's
// lock while it lives, writes its progress where the updater watches, and
// is stopped when the download stalls.
#pragma once

#include "download_folder.h"

#include <cstddef>
#include <string>

// Also the longest invocation text logged.
inline constexpr std::size_t longest_path = 511;
inline constexpr const char *progress_path = "/usr/share/updater/.download_progress";

// How one wget run ended.
struct wget_run {
    enum class how { finished, failed, killed, stalled, not_started, no_progress_file,
                     stale_kept };
    how ended;
    // The exit status, the signal or the errno, as the case may be.
    int value = 0;
};

// Runs wget once for url into folder; logs the command.
wget_run run_wget(const char *url, const download_folder &folder);

// The leftover at path was there before wget ran and is untouched: a
// complete image of an earlier run, or a stale or oversized one. It goes,
// and wget runs once more; only that run counts.
wget_run fetch_again(const char *url, const std::string &path, const download_folder &folder);

// Logs why a run that did not finish failed.
void log_failed_run(const wget_run &run, const char *url, const std::string &path);
