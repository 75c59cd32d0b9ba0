#include "download/leftover.h"

#include <fcntl.h>
#include <sys/stat.h>

std::optional<leftover> leftover_at(int folder_fd, const std::string &name)
{
    struct stat status {};
    if (fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode))
        return std::nullopt;
    return leftover{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool untouched(const leftover &before, int folder_fd, const std::string &name)
{
    std::optional<leftover> now = leftover_at(folder_fd, name);
    return now && now->device == before.device && now->inode == before.inode &&
           now->size == before.size && now->modified.tv_sec == before.modified.tv_sec &&
           now->modified.tv_nsec == before.modified.tv_nsec;
}
