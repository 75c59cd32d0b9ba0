#include "download/partial_image.h"

#include "download/leftover.h"
#include "download/published_size.h"
#include "support/unique_fd.h"
#include "support/updater_log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#define DO_GET_FIRMWARE_LOG(...) UPDATER_LOG_AS("do_get_firmware", __VA_ARGS__)

namespace {

// How often the digest catches up with wget: often enough that little is
// left to read once wget is done.
constexpr std::chrono::milliseconds digest_look_interval{50};

// A write that failed with less than this available found the file system
// full: wget writes in blocks of a few KiB, and a file system keeps a few
// blocks of its own back.
constexpr std::uintmax_t full_below_bytes = 64 * 1024;

unsigned long long as_ull(std::uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

// Whether group or others may write the file: the partial and the image
// never are, or bytes the digest read could be rewritten behind it.
bool writable_by_others(const struct stat &status)
{
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool no_space_left(const download_folder &folder)
{
    struct statvfs fs {};
    if (fstatvfs(folder.fd(), &fs) != 0)
        return false;
    return static_cast<std::uintmax_t>(fs.f_bavail) * fs.f_frsize < full_below_bytes;
}

// Whether the file named name in the folder is the published image. One
// that cannot be read, or is no regular file, does not match: it could not
// be shown to be the right one; nor can one that group or others can write,
// which may change once read.
bool file_matches(const download_folder &folder, const std::string &name,
                  const published_image &published)
{
    // O_NONBLOCK: a fifo of that name must not hold the run up.
    unique_fd file{
        openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat status {};
    if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        writable_by_others(status))
        return false;
    if (published.size && static_cast<std::uint64_t>(status.st_size) != *published.size)
        return false;
    return published.sha256 && sha256_of_fd(file.get()) == *published.sha256;
}

} // namespace

partial_image::partial_image(const download_folder &folder, std::string name,
                             const published_image &published, fetch_step step)
    : folder_(folder), name_(std::move(name)), part_(name_ + suffix),
      part_path_(joined_path(folder, part_)), published_(published), step_(std::move(step))
{
}

std::optional<std::uint64_t> partial_image::length() const
{
    struct stat status {};
    if (fstatat(folder_.fd(), part_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

bool partial_image::earlier_image_is_published() const
{
    if (!published_.sha256 || !file_matches(folder_, name_, published_))
        return false;
    DO_GET_FIRMWARE_LOG("%s matches sha256, not fetched again",
                        joined_path(folder_, name_).c_str());
    return true;
}

bool partial_image::make_way()
{
    struct stat status {};
    if (fstatat(folder_.fd(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode)) {
        // No download could be renamed over it.
        DO_GET_FIRMWARE_LOG("download failed: %s is a folder",
                            joined_path(folder_, name_).c_str());
        return false;
    }
    if (fstatat(folder_.fd(), part_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        DO_GET_FIRMWARE_LOG("download failed: %s cannot be read: %s", part_path_.c_str(),
                            std::strerror(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
        DO_GET_FIRMWARE_LOG("download failed: %s is not a regular file", part_path_.c_str());
        return false;
    }
    // wget would write through a link, and into a file with a second name
    // elsewhere, or one that another user keeps or that group or others can
    // write (fixing its mode would not do: whoever opened it for writing
    // before keeps that descriptor); one longer than the image can never
    // become it.
    const bool own_file = S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                          status.st_uid == geteuid() && !writable_by_others(status);
    const bool too_long = published_.size && S_ISREG(status.st_mode) &&
                          static_cast<std::uint64_t>(status.st_size) > *published_.size;
    if (own_file && !too_long)
        return true;
    // unlinkat never follows the link it removes, nor writes what another
    // link of the file leads to.
    if (unlinkat(folder_.fd(), part_.c_str(), 0) != 0) {
        DO_GET_FIRMWARE_LOG("download failed: stale %s not removed: %s", part_path_.c_str(),
                            std::strerror(errno));
        return false;
    }
    DO_GET_FIRMWARE_LOG("stale %s removed", part_path_.c_str());
    return true;
}

wget_run partial_image::run(const char *url)
{
    wget_bounds bounds;
    bounds.size = published_.size;
    bounds.deadline = deadline_;
    if (published_.sha256) {
        if (!digest_)
            digest_.emplace(folder_.fd(), part_);
        // A partial already there is followed from before wget opens it.
        digest_->follow(0);
        digest_->expect_open();
        bounds.on_look = [this] { digest_->follow(); };
        bounds.look_interval = digest_look_interval;
    }
    return step_(url, folder_, part_, bounds);
}

bool partial_image::digest_matches()
{
    if (!published_.sha256)
        return false;
    std::optional<sha256_digest> followed;
    if (digest_) {
        followed = digest_->finish();
        digest_.reset();
    }
    // A mismatch is only judged on a digest of the whole file as it stands.
    return followed == *published_.sha256 || file_matches(folder_, part_, published_);
}

wget_run partial_image::fetch_again(const char *url, refetch why)
{
    if (unlinkat(folder_.fd(), part_.c_str(), 0) != 0)
        return {wget_run::how::partial_kept, errno};
    switch (why) {
    case refetch::stale:
        DO_GET_FIRMWARE_LOG("stale %s removed", part_path_.c_str());
        break;
    case refetch::mismatch:
        DO_GET_FIRMWARE_LOG("sha256 mismatch: %s", part_path_.c_str());
        break;
    }
    return run(url);
}

bool partial_image::over_size(const wget_run &run) const
{
    if (!published_.size)
        return false;
    if (run.ended == wget_run::how::over_size)
        return true;
    std::optional<std::uint64_t> now = length();
    if (!now)
        return false;
    // wget keeps SIGXFSZ from ending it and fails on EFBIG instead: a file
    // I/O error with the partial full.
    const bool stopped_at_size = run.ended == wget_run::how::failed &&
                                 run.value == wget_file_error && *now >= *published_.size;
    return stopped_at_size || judge_length(*now, *published_.size) == length_verdict::over_size;
}

bool partial_image::fetch(const char *url)
{
    const std::optional<leftover> before = leftover_at(folder_.fd(), part_);
    if (published_.size) {
        const std::uint64_t there = before ? static_cast<std::uint64_t>(before->size) : 0;
        const std::uint64_t missing = there < *published_.size ? *published_.size - there : 0;
        deadline_.emplace(missing, download_deadline::clock::now());
    }
    wget_run last = run(url);
    if (last.ended == wget_run::how::finished && before && !over_size(last)) {
        // A leftover wget left alone, or one it continued, is judged by
        // the digest; one that fails it is fetched from the start.
        const bool stale = untouched(*before, folder_.fd(), part_);
        if (stale || (published_.sha256 && before->size > 0)) {
            verified_ = digest_matches();
            if (!verified_)
                last = fetch_again(url, stale ? refetch::stale : refetch::mismatch);
        }
    }
    if (over_size(last)) {
        // Not the published image, whatever its start: nothing to continue.
        DO_GET_FIRMWARE_LOG("download failed: %s over the published size %llu",
                            part_path_.c_str(), as_ull(*published_.size));
        (void)unlinkat(folder_.fd(), part_.c_str(), 0);  // gone either way at the next run
        return false;
    }
    if (last.ended == wget_run::how::finished)
        return true;
    log_failure(last, url);
    clear_after_failed_run();
    return false;
}

void partial_image::log_failure(const wget_run &run, const char *url) const
{
    if (run.ended != wget_run::how::too_slow) {
        log_failed_run(run, url, part_path_);
        return;
    }
    const auto now = download_deadline::clock::now();
    DO_GET_FIRMWARE_LOG("download too slow: %s, %llu of %llu bytes in %lld s", part_path_.c_str(),
                        as_ull(length().value_or(0)), as_ull(*published_.size),
                        deadline_->seconds_at(now));
}

void partial_image::clear_after_failed_run() const
{
    std::optional<std::uint64_t> now = length();
    if (!now)
        return;
    if (*now == 0) {
        // wget -O makes the file before it asks the server; nothing is lost
        // if it stays after all.
        (void)unlinkat(folder_.fd(), part_.c_str(), 0);
        return;
    }
    // The folder's file system would otherwise stay full for good.
    if (!no_space_left(folder_))
        return;
    if (unlinkat(folder_.fd(), part_.c_str(), 0) != 0) {
        DO_GET_FIRMWARE_LOG("no space left: partial %s not removed: %s", part_path_.c_str(),
                            std::strerror(errno));
        return;
    }
    DO_GET_FIRMWARE_LOG("no space left: partial %s removed", part_path_.c_str());
}

bool partial_image::passes_checks()
{
    struct stat image {};
    if (fstatat(folder_.fd(), part_.c_str(), &image, AT_SYMLINK_NOFOLLOW) != 0) {
        DO_GET_FIRMWARE_LOG("download failed: no file %s", part_path_.c_str());
        return false;
    }
    if (!S_ISREG(image.st_mode)) {
        DO_GET_FIRMWARE_LOG("download failed: %s is not a regular file", part_path_.c_str());
        return false;
    }
    const auto got = static_cast<std::uint64_t>(image.st_size);
    if (published_.size && judge_length(got, *published_.size) != length_verdict::exact) {
        // Shorter: wget -c goes on from it next time.
        DO_GET_FIRMWARE_LOG("download failed: %s is %llu bytes, the catalogue says %llu",
                            part_path_.c_str(), as_ull(got), as_ull(*published_.size));
        return false;
    }
    if (published_.sha256 && !verified_ && !digest_matches()) {
        // One that cannot be removed is still never named.
        (void)unlinkat(folder_.fd(), part_.c_str(), 0);
        DO_GET_FIRMWARE_LOG("sha256 mismatch: %s", part_path_.c_str());
        return false;
    }
    return true;
}

bool partial_image::take_name()
{
    // Replaces whatever had the name, a link included, never what a link
    // points to.
    if (renameat(folder_.fd(), part_.c_str(), folder_.fd(), name_.c_str()) != 0) {
        DO_GET_FIRMWARE_LOG("download failed: %s not renamed to %s: %s", part_path_.c_str(),
                            name_.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}
