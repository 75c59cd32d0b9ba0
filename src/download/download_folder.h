// The folder a firmware image is downloaded into. While a download_folder
// lives it holds an exclusive lock on the folder itself (no lock file);
// every wget started with its descriptor holds it too, so the folder has
// one writer for as long as any writer lives.
#pragma once

#include "support/unique_fd.h"

#include <cstdint>
#include <optional>
#include <string>

class download_folder {
public:
    enum class problem { none, not_a_folder, not_made, not_opened, not_writable, busy, not_locked };

    struct taken;
    // Makes the folder when it is missing, with its parents, as wget -P
    // would; then opens, locks and checks it.
    static taken take(const std::string &path);

    const std::string &path() const { return path_; }
    // The locked descriptor, for the children that must hold the lock.
    int fd() const { return fd_.get(); }
    // Bytes in the folder's regular files, or nothing when it cannot be
    // read. Whatever name wget writes, a download shows here.
    std::optional<std::uintmax_t> bytes() const;

private:
    download_folder(std::string path, unique_fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::string path_;
    unique_fd fd_;
};

struct download_folder::taken {
    std::optional<download_folder> folder;
    problem why = problem::none;
    // The errno behind the problem, where there is one.
    int error = 0;
};
