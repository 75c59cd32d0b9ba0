// One wget run into the locked destination folder: it writes the partial
// image the program names, holds the folder's lock while it lives, writes
// its progress where the updater watches, and is stopped when the download
// stalls. Also what is done to the partial before and after a run.
#pragma once

#include "download_folder.h"

#include <cstddef>
#include <string>

// Also the longest invocation text logged.
inline constexpr std::size_t longest_path = 511;
inline constexpr const char *progress_path = "/usr/share/updater/.download_progress";
// wget writes the image under its name with this added; only a finished
// and verified partial takes the image's name.
inline constexpr const char *partial_suffix = ".part";

// How one wget run ended.
struct wget_run {
    enum class how { finished, failed, killed, stalled, not_started, no_progress_file,
                     partial_kept };
    how ended;
    // The exit status, the signal or the errno, as the case may be.
    int value = 0;
};

// The path as the log shows it: the folder's and the name joined by '/'.
std::string joined_path(const download_folder &folder, const std::string &name);

// Makes way for wget to write the partial named part: wget opens it by its
// path, following a symbolic link. A link in its place goes (the link, never
// what it points to); anything else that is not a regular file stays and
// fails the attempt. False when the attempt cannot go on; logged either way.
bool make_way_for_partial(const download_folder &folder, const std::string &part);

// Runs wget once for url, continuing or writing the partial named part in
// folder; logs the command.
wget_run run_wget(const char *url, const download_folder &folder, const std::string &part);

// Why a partial is fetched again from the start.
enum class refetch {
    // wget exited 0 without touching it: a complete image of an earlier
    // attempt, or a leftover larger than the image.
    stale,
    // Continued, it fails the published digest: its start is not the image's.
    mismatch,
};

// Removes the partial (logged why) and runs wget once more; only that run
// counts.
wget_run fetch_again(const char *url, const download_folder &folder, const std::string &part,
                     refetch why);

// Logs why a run that did not finish failed.
void log_failed_run(const wget_run &run, const char *url, const std::string &path);

// After a failed run: an empty partial goes (wget -O makes the file before
// it asks the server), and so does any partial when the folder's file
// system has no space left, which it would otherwise hold for good
// (logged).
void clear_after_failed_run(const download_folder &folder, const std::string &part);
