// The SHA-256 of a file that another process (wget) is writing, taken as it
// grows, so that once the writer is done only the bytes it wrote last are
// left to read. Any sign that the file was rewritten rather than extended
// starts the digest again from the file's start: it got shorter than what
// was read, another file took its name, or it was opened again (a writer
// that opens it anew may truncate it or write from its start).
#pragma once

#include "download/image_digest.h"
#include "support/c_owners.h"
#include "support/unique_fd.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class growing_digest {
public:
    // Follows the file named name in the folder open as folder_fd; it need
    // not exist yet.
    growing_digest(int folder_fd, std::string name);

    // Digests what the file gained since the last look, at most budget
    // bytes, so that a fast writer does not keep the caller from its other
    // watches.
    void follow(std::uint64_t budget = default_budget);

    // The writer is about to start: its one open of the file is expected,
    // not a sign of a rewrite. Further opens are.
    void expect_open();

    // Once the writer ended: the digest of the whole file as it stands, or
    // nothing when it could not be followed (read or library failure, no
    // such file). Ends the following.
    std::optional<sha256_digest> finish();

    // How often the digest started over on a sign of a rewrite.
    int restarts() const { return restarts_; }

    static constexpr std::uint64_t default_budget = 64ULL << 20;

private:
    bool open_current();
    void start_over(bool counted);
    void drop();
    bool opened_again();

    int folder_fd_;
    std::string name_;
    unique_fd file_;
    unique_fd notify_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::uint64_t position_ = 0;
    md_context context_;
    std::vector<unsigned char> block_;
    int expected_opens_ = 0;
    int restarts_ = 0;
    bool failed_ = false;
};
