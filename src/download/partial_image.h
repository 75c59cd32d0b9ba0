// The partial image, "<name>.part" in the locked destination folder, and
// every rule about it: the way made for wget, the judgement of a leftover,
// the published size and the attempt's deadline, the digest taken while
// wget writes, and the rename to the image's name once it passed them all.
// The partial stays for a later wget -c unless it is shown to be wrong.
#pragma once

#include "download/download_deadline.h"
#include "download/download_folder.h"
#include "download/growing_digest.h"
#include "download/image_digest.h"
#include "download/wget_run.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// What the catalogue publishes about the image, checked before its name is
// printed.
struct published_image {
    std::optional<sha256_digest> sha256;
    std::optional<std::uint64_t> size;
};

// One fetch of the partial named part in folder, as run_wget does it: the
// program passes run_wget, a test a stand-in that writes the partial itself.
using fetch_step = std::function<wget_run(const char *url, const download_folder &folder,
                                          const std::string &part, const wget_bounds &bounds)>;

class partial_image {
public:
    // wget writes the image under its name with this added.
    static constexpr const char *suffix = ".part";

    partial_image(const download_folder &folder, std::string name,
                  const published_image &published, fetch_step step);

    // The partial's path as the log shows it.
    const std::string &path() const { return part_path_; }

    // Whether a file of the image's name (an image an earlier run printed)
    // is the published one: only a digest tells it from a stale one, and
    // its length must match a published size too; one that group or others
    // can write is not taken (a new one is renamed over it). Logged when it
    // is.
    bool earlier_image_is_published() const;

    // Clears the way for wget, which opens the partial by its path: a link,
    // a file with other links, of another user or that group or others can
    // write, or one longer than the published size goes (never what it
    // leads to); a folder or other file that is no regular file stays and
    // fails the attempt, as does a folder of the image's name. False when
    // the attempt cannot go on (logged).
    bool make_way();

    // Runs the fetch step for url, once more at once when the leftover it
    // found is shown to be wrong. True when the last run finished; otherwise
    // logged, and the partial is kept unless it is empty, over the size or
    // the file system is full.
    bool fetch(const char *url);

    // The checks of a finished partial: a regular file of the published
    // size and digest. False when it fails one (logged).
    bool passes_checks();

    // Renames the partial to the image's name, replacing what had it.
    bool take_name();

private:
    // Why a partial is fetched again from the start.
    enum class refetch {
        // wget exited 0 without touching it: a complete image of an earlier
        // attempt, or a leftover larger than the image.
        stale,
        // Continued, it fails the published digest: its start is not the
        // image's.
        mismatch,
    };

    wget_run run(const char *url);
    wget_run fetch_again(const char *url, refetch why);
    bool digest_matches();
    bool over_size(const wget_run &run) const;
    void log_failure(const wget_run &run, const char *url) const;
    void clear_after_failed_run() const;
    std::optional<std::uint64_t> length() const;

    const download_folder &folder_;
    std::string name_;
    std::string part_;
    std::string part_path_;
    const published_image &published_;
    fetch_step step_;
    std::optional<growing_digest> digest_;
    std::optional<download_deadline> deadline_;
    bool verified_ = false;
};
