/*
 * Reads from a descriptor, gathering short reads until the data ends or the bound is reached.
 */
#include "support/file_read.h"

#include <cerrno>
#include <unistd.h>

ssize_t read_some(int fd, void *buffer, std::size_t length)
{
    ssize_t got;
    do
        got = ::read(fd, buffer, length);
    while (got < 0 && errno == EINTR);
    return got;
}

std::optional<std::string> read_at_most(int fd, std::size_t limit)
{
    // With limit 4, a 9-byte file gives 5 bytes: a size above limit means too long.
    std::string bytes(limit + 1, '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t got = read_some(fd, bytes.data() + size, bytes.size() - size);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    bytes.resize(size);
    return bytes;
}
