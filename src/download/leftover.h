// A partial image of the image's name that was in the folder before wget
// ran.
//
// wget -c exits 0 without touching a file it takes for complete: the whole
// image of an earlier run, but just as well a leftover larger than the
// image (the server answers 416). Nothing tells these apart without a
// digest.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <time.h>

// Images pass 2 GiB: a 32-bit off_t would make stat fail on them (and the
// size and the stall watch with it). The build asks for 64-bit offsets.
static_assert(sizeof(off_t) == 8, "64-bit file offsets are needed (_FILE_OFFSET_BITS=64)");

struct leftover {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
};

// What is named name in the folder open as folder_fd now, when it is a
// regular file (a link is not followed); nothing otherwise.
std::optional<leftover> leftover_at(int folder_fd, const std::string &name);

// Whether the file is still that leftover, untouched: the same inode, size
// and modification time.
bool untouched(const leftover &before, int folder_fd, const std::string &name);
