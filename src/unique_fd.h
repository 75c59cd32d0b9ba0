// Owner of one open file descriptor, closed when the owner goes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        // Nothing the program writes through a descriptor it owns could be
        // lost by a failed close (files are written by children, sockets
        // send at once), so the result of close does not matter.
        if (fd_ >= 0)
            (void)::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// read(2), tried again when a signal interrupts it.
inline ssize_t read_some(int fd, void *buffer, std::size_t length)
{
    ssize_t got;
    do
        got = ::read(fd, buffer, length);
    while (got < 0 && errno == EINTR);
    return got;
}

// What fd holds from where it stands, but no more than limit bytes and one
// beyond, so that a longer file shows without being read whole; nothing
// when reading fails, with errno saying why.
inline std::optional<std::string> read_at_most(int fd, std::size_t limit)
{
    std::string bytes(limit + 1, '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
        ssize_t got = read_some(fd, bytes.data() + size, bytes.size() - size);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    bytes.resize(size);
    return bytes;
}
