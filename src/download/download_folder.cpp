#include "download/download_folder.h"

#include "support/c_owners.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using problem = download_folder::problem;

// mkdir -p: each missing folder on the way, with the mode wget gives it.
int make_folders(const std::string &path)
{
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (!part.empty() && part.back() != '/' && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return errno;
        if (slash == std::string::npos)
            return 0;
    }
}

} // namespace

download_folder::taken download_folder::take(const std::string &path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode))
            return {std::nullopt, problem::not_a_folder, 0};
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return {std::nullopt, problem::not_opened, errno};
    } else if (int error = make_folders(path)) {
        return {std::nullopt, problem::not_made, error};
    }

    unique_fd fd{open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd.valid())
        return {std::nullopt, errno == ENOTDIR ? problem::not_a_folder : problem::not_opened, errno};
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return {std::nullopt, errno == EWOULDBLOCK ? problem::busy : problem::not_locked, errno};
    // wget runs with the effective ids the program has.
    if (faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return {std::nullopt, problem::not_writable, errno};
    return {download_folder{path, std::move(fd)}, problem::none, 0};
}

std::optional<std::uintmax_t> download_folder::bytes() const
{
    // A descriptor of its own: readdir moves the offset of the one it reads.
    int fd = openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    dir_owner dir{fdopendir(fd)};
    if (!dir) {
        unique_fd owner{fd};
        return std::nullopt;
    }
    std::uintmax_t total = 0;
    while (const dirent *entry = readdir(dir.get())) {
        struct stat status {};
        if (fstatat(dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            total += static_cast<std::uintmax_t>(status.st_size);
    }
    return total;
}
