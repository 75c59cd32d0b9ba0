// The file the catalogue is fetched into: created by this program itself,
// exclusively and for its owner only, so that nobody can have it written
// through a planted link, and removed when its owner goes, or by the
// termination handler when a signal ends the program first.
#pragma once

#include <optional>
#include <string>

class catalogue_file {
public:
    // The file, or the errno that kept it from being made.
    struct created;
    static created create();

    catalogue_file(catalogue_file &&other) noexcept;
    catalogue_file &operator=(catalogue_file &&) = delete;
    ~catalogue_file();

    const std::string &path() const { return path_; }

private:
    explicit catalogue_file(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

struct catalogue_file::created {
    std::optional<catalogue_file> file;
    int error = 0;
};

// Fetches url into file with curl: true when curl exited 0. A server's own
// error page lands in the file and fails the parse later.
bool fetch_catalogue(const char *url, const catalogue_file &file);
