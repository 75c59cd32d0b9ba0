// A file of the image's name that was in the folder before wget ran.
//
// wget -c exits 0 without touching a file it takes for complete: the whole
// image of an earlier run, but just as well a leftover larger than the
// image (the server answers 416) or a stale partial while the server names
// its file otherwise. Nothing tells these apart without a digest.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <time.h>

struct leftover {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
};

// What is at path now, when it is a file; nothing when there is none.
std::optional<leftover> leftover_at(const std::string &path);

// Whether the file at path is still that leftover, untouched: the same
// inode, size and modification time.
bool untouched(const leftover &before, const std::string &path);
