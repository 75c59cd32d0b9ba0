#include "support/root_controlled.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {

constexpr mode_t others_may_write = S_IWGRP | S_IWOTH;

control_problem writable_problem(const struct stat &status)
{
    if (status.st_mode & S_IWOTH)
        return control_problem::others_writable;
    if (status.st_mode & S_IWGRP)
        return control_problem::group_writable;
    return control_problem::none;
}

// Whether the folder status, above the folder below (whose status is
// below), leaves below to root: root's and closed to group and others, or
// sticky (nobody but root and the owners can rename or remove what it
// holds) above a folder of root's.
control_failure ancestor_failure(const std::string &path, const struct stat &status,
                                 const struct stat &below)
{
    if (status.st_uid != 0)
        return {control_problem::foreign_owner, path, status.st_uid};
    if (!(status.st_mode & others_may_write))
        return {};
    if ((status.st_mode & S_ISVTX) && below.st_uid == 0)
        return {};
    return {writable_problem(status), path, status.st_uid};
}

std::string joined(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folder real (absolute, without links, "." or ".."), opened from /
// down, each folder through the descriptor of the one above and judged on
// that descriptor.
controlled_entry walk_down(const std::string &real)
{
    controlled_entry out;
    unique_fd fd{open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) != 0) {
        out.failure = {control_problem::not_opened, real == "/" ? "" : "/", 0, errno};
        return out;
    }
    std::string here = "/";
    std::size_t position = 1;
    while (position < real.size()) {
        std::size_t end = real.find('/', position);
        if (end == std::string::npos)
            end = real.size();
        const std::string part = real.substr(position, end - position);
        position = end + 1;
        if (part.empty())
            continue;
        const std::string next_path = joined(here, part);
        const bool last = position >= real.size();
        unique_fd next{
            openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        struct stat next_status {};
        if (!next.valid() || fstat(next.get(), &next_status) != 0) {
            const int error = errno;
            // A link or a file where the resolved path had a folder: it was
            // changed meanwhile.
            const control_problem why = error == ELOOP || error == ENOTDIR
                                            ? control_problem::not_folder
                                            : control_problem::not_opened;
            out.failure = {why, last ? "" : next_path, 0, error};
            return out;
        }
        if (control_failure above = ancestor_failure(here, status, next_status); above.failed()) {
            out.failure = std::move(above);
            return out;
        }
        fd = std::move(next);
        status = next_status;
        here = next_path;
    }
    if (control_problem why = control_problem_of(status); why != control_problem::none) {
        out.failure = {why, "", status.st_uid};
        return out;
    }
    out.fd = std::move(fd);
    return out;
}

// The path with links resolved, or nothing (errno set).
std::optional<std::string> resolved(const std::string &path)
{
    const std::unique_ptr<char, void (*)(void *)> real{realpath(path.c_str(), nullptr), std::free};
    if (!real)
        return std::nullopt;
    return std::string{real.get()};
}

bool is_folder(const std::string &path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string holder_of(const std::string &path)
{
    std::size_t slash = path.find_last_of('/');
    while (slash != std::string::npos && slash > 0 && slash + 1 == path.size())
        slash = path.find_last_of('/', slash - 1); // a trailing slash
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

std::string control_failure_text(const control_failure &failure)
{
    std::string text;
    switch (failure.why) {
    case control_problem::none: text = "controlled by root"; break;
    case control_problem::not_opened: text = std::string{"not opened: "} + std::strerror(failure.error); break;
    case control_problem::symbolic_link: text = "a symbolic link"; break;
    case control_problem::not_regular: text = "not a regular file"; break;
    case control_problem::not_folder: text = "not a folder"; break;
    case control_problem::foreign_owner: text = "owned by uid " + std::to_string(failure.owner); break;
    case control_problem::group_writable: text = "writable by group"; break;
    case control_problem::others_writable: text = "writable by others"; break;
    }
    return failure.where.empty() ? text : failure.where + " " + text;
}

control_problem control_problem_of(const struct stat &status)
{
    if (status.st_uid != 0 && status.st_uid != geteuid())
        return control_problem::foreign_owner;
    return writable_problem(status);
}

controlled_entry open_controlled_folder(const std::string &path)
{
    std::optional<std::string> real = resolved(path);
    if (real && is_folder(*real))
        return walk_down(*real);
    if (!real && errno != ENOENT && errno != ENOTDIR) {
        controlled_entry out;
        out.failure = {control_problem::not_opened, "", 0, errno};
        return out;
    }
    // Not there as a folder: the absence is believed only when the nearest
    // folder above, where it would be made, is root's. The loop ends at /
    // at the latest.
    std::string holder = path;
    for (std::size_t depth = 0; depth <= PATH_MAX; ++depth) {
        holder = holder_of(holder);
        real = resolved(holder);
        if (real && is_folder(*real))
            break;
        if (!real && errno != ENOENT && errno != ENOTDIR) {
            controlled_entry out;
            out.failure = {control_problem::not_opened, holder, 0, errno};
            return out;
        }
        real.reset();
        if (holder == "/")
            break;
    }
    controlled_entry out;
    if (!real) {
        out.failure = {control_problem::not_opened, "/", 0, ENOENT};
        return out;
    }
    controlled_entry held = walk_down(*real);
    if (held.failure.failed()) {
        out.failure = std::move(held.failure);
        // What fails is the folder above the one asked for.
        if (out.failure.where.empty())
            out.failure.where = *real;
        return out;
    }
    out.missing = true;
    return out;
}

controlled_entry open_controlled_file(int dir, const std::string &name)
{
    controlled_entry out;
    // Looked at before it is opened, only so that a device or fifo is never
    // opened; what is judged is the opened file's descriptor.
    struct stat status {};
    if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            out.missing = true;
        else
            out.failure = {control_problem::not_opened, "", 0, errno};
        return out;
    }
    if (S_ISLNK(status.st_mode)) {
        out.failure = {control_problem::symbolic_link};
        return out;
    }
    if (!S_ISREG(status.st_mode)) {
        out.failure = {control_problem::not_regular};
        return out;
    }
    unique_fd fd{openat(dir, name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT)
            out.missing = true;
        else if (error == ELOOP)
            out.failure = {control_problem::symbolic_link};
        else
            out.failure = {control_problem::not_opened, "", 0, error};
        return out;
    }
    if (fstat(fd.get(), &status) != 0) {
        out.failure = {control_problem::not_opened, "", 0, errno};
        return out;
    }
    if (!S_ISREG(status.st_mode)) {
        out.failure = {control_problem::not_regular};
        return out;
    }
    if (control_problem why = control_problem_of(status); why != control_problem::none) {
        out.failure = {why, "", status.st_uid};
        return out;
    }
    out.fd = std::move(fd);
    return out;
}
