#include "download/growing_digest.h"

#include "support/file_read.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t read_block = 256 * 1024;

} // namespace

growing_digest::growing_digest(int folder_fd, std::string name)
    : folder_fd_(folder_fd), name_(std::move(name)), context_(EVP_MD_CTX_new()),
      block_(read_block)
{
    failed_ = !context_;
}

void growing_digest::expect_open()
{
    // A writer that creates the file opens it before it can be followed:
    // only an open of a file already followed shows.
    if (file_.valid())
        expected_opens_ = 1;
}

void growing_digest::drop()
{
    file_.reset();
    notify_.reset();
    position_ = 0;
}

void growing_digest::start_over(bool counted)
{
    if (counted)
        ++restarts_;
    position_ = 0;
    if (!failed_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        failed_ = true;
}

// Opens what has the name now, a regular file, never through a link.
bool growing_digest::open_current()
{
    unique_fd file{openat(folder_fd_, name_.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat status {};
    if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    // The watch is on the inode, reached through this very descriptor: the
    // name may change hands meanwhile. Without /proc nothing is watched,
    // and a reopening writer shows only when the file shrinks.
    unique_fd notify{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
    if (notify.valid()) {
        const std::string self = "/proc/self/fd/" + std::to_string(file.get());
        if (inotify_add_watch(notify.get(), self.c_str(), IN_OPEN) < 0)
            notify.reset();
    }
    // Another file in place of the one followed.
    const bool replaced = file_.valid();
    file_ = std::move(file);
    notify_ = std::move(notify);
    device_ = status.st_dev;
    inode_ = status.st_ino;
    // Its writer opened it before it could be seen.
    expected_opens_ = 0;
    start_over(replaced);
    return true;
}

// Whether the file was opened more often than its writer was expected to.
bool growing_digest::opened_again()
{
    if (!notify_.valid())
        return false;
    alignas(inotify_event) char events[4096];
    int opens = 0;
    for (;;) {
        ssize_t got = read_some(notify_.get(), events, sizeof events);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            if (event->mask & IN_OPEN)
                ++opens;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (opens <= expected_opens_) {
        expected_opens_ -= opens;
        return false;
    }
    expected_opens_ = 0;
    return true;
}

void growing_digest::follow(std::uint64_t budget)
{
    if (failed_)
        return;
    struct stat named {};
    if (fstatat(folder_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode)) {
        // Removed (to be fetched again) or not yet made.
        if (file_.valid())
            ++restarts_;
        drop();
        return;
    }
    if (!file_.valid() || named.st_dev != device_ || named.st_ino != inode_) {
        if (!open_current())
            return;
    }
    if (opened_again())
        start_over(true);
    struct stat status {};
    if (fstat(file_.get(), &status) != 0) {
        failed_ = true;
        return;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size < position_)
        start_over(true);
    while (!failed_ && position_ < size && budget > 0) {
        std::size_t want = block_.size();
        if (want > size - position_)
            want = static_cast<std::size_t>(size - position_);
        if (want > budget)
            want = static_cast<std::size_t>(budget);
        ssize_t got;
        do
            got = pread(file_.get(), block_.data(), want, static_cast<off_t>(position_));
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            failed_ = true;
            break;
        }
        if (got == 0)
            break;  // shrank meanwhile: seen at the next look
        if (EVP_DigestUpdate(context_.get(), block_.data(), static_cast<std::size_t>(got)) != 1)
            failed_ = true;
        position_ += static_cast<std::uint64_t>(got);
        budget -= static_cast<std::uint64_t>(got);
    }
}

std::optional<sha256_digest> growing_digest::finish()
{
    follow(UINT64_MAX);
    // A rewrite while the last bytes were read shows at one more look.
    follow(UINT64_MAX);
    if (failed_ || !file_.valid())
        return std::nullopt;
    sha256_digest digest{};
    unsigned int length = 0;
    failed_ = true;
    drop();
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size())
        return std::nullopt;
    return digest;
}
