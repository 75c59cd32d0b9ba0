#include "leftover.h"

#include <sys/stat.h>

std::optional<leftover> leftover_at(const std::string &path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return leftover{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool untouched(const leftover &before, const std::string &path)
{
    std::optional<leftover> now = leftover_at(path);
    return now && now->device == before.device && now->inode == before.inode &&
           now->size == before.size && now->modified.tv_sec == before.modified.tv_sec &&
           now->modified.tv_nsec == before.modified.tv_nsec;
}
