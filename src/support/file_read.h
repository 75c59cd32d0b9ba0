// Reading what a descriptor holds: a read that a signal does not cut
// short, and a whole small file read with a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

// read(2), tried again when a signal interrupts it.
ssize_t read_some(int fd, void *buffer, std::size_t length);

// What fd holds from where it stands, but no more than limit bytes and one
// beyond, so that a longer file shows without being read whole; nothing
// when reading fails, with errno saying why.
std::optional<std::string> read_at_most(int fd, std::size_t limit);
