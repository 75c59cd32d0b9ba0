// The digest taken while a writer grows the file, against the digest of the
// whole file once the writer is done, over the ways a writer may write it.
// Runs in the sandbox, where /tmp is private.
#include "download/growing_digest.h"

#include "support/unique_fd.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string name = "image.bin.part";

enum class act {
    append,        // the writer adds bytes
    look,          // the digest looks (follow)
    look_a_little, // the digest looks, reading at most bytes
    expect_open,   // the writer is about to start
    open_append,   // the writer opens the file to extend it
    open_truncate, // the writer opens it anew, cutting it
    cut,           // the writer cuts it to bytes through its open descriptor
    replace,       // another file of bytes takes the name
    remove,        // the name goes
    close,         // the writer closes the file
};

struct step {
    act what;
    std::size_t bytes = 0;
};

class GrowingDigest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = unique_fd{open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_TRUE(folder_.valid());
    }
    void TearDown() override { writer_.reset(); }

    std::string path() const { return folder_path_ + "/" + name; }

    // Bytes that differ from one call to the next.
    std::string fresh(std::size_t size)
    {
        std::string bytes(size, '\0');
        for (char &c : bytes)
            c = static_cast<char>((seed_ = seed_ * 1103515245 + 12345) >> 16);
        return bytes;
    }

    void write_all(int fd, const std::string &bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(wrote, 0);
            done += static_cast<std::size_t>(wrote);
        }
    }

    void apply(growing_digest &digest, const step &s)
    {
        switch (s.what) {
        case act::append:
            if (!writer_.valid())
                writer_ = unique_fd{open(path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
            write_all(writer_.get(), fresh(s.bytes));
            break;
        case act::look:
            digest.follow();
            break;
        case act::look_a_little:
            digest.follow(s.bytes);
            break;
        case act::expect_open:
            digest.expect_open();
            break;
        case act::open_append:
            writer_ = unique_fd{open(path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
            break;
        case act::open_truncate:
            writer_ = unique_fd{open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)};
            break;
        case act::cut:
            ASSERT_EQ(ftruncate(writer_.get(), static_cast<off_t>(s.bytes)), 0);
            break;
        case act::replace: {
            const std::string other = folder_path_ + "/other";
            unique_fd file{open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
            write_all(file.get(), fresh(s.bytes));
            ASSERT_EQ(rename(other.c_str(), path().c_str()), 0);
            writer_ = unique_fd{open(path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
            break;
        }
        case act::remove:
            ASSERT_EQ(unlink(path().c_str()), 0);
            writer_.reset();
            break;
        case act::close:
            writer_.reset();
            break;
        }
    }

    test_support::temporary_folder made_{"growing-digest"};
    const std::string folder_path_ = made_.path();
    unique_fd folder_;
    unique_fd writer_;
    unsigned seed_ = 1;
};

TEST_F(GrowingDigest, EndsAsTheWholeFilesDigestWhateverTheWriterDid)
{
    constexpr std::size_t kib = 1024;
    struct {
        const char *name;
        std::vector<step> steps;
        int restarts;
    } cases[] = {
        {"appends, looked at between",
         {{act::append, 100 * kib}, {act::look}, {act::append, 300 * kib}, {act::look},
          {act::append, 1}},
         0},
        {"nothing looked at until the end", {{act::append, 700 * kib}}, 0},
        {"a prefix there before the writer, which extends it",
         {{act::append, 200 * kib}, {act::close}, {act::look}, {act::expect_open},
          {act::open_append}, {act::append, 300 * kib}, {act::look}, {act::append, 5}},
         0},
        {"a prefix there, its writer expected but not yet started",
         {{act::append, 200 * kib}, {act::close}, {act::look}, {act::expect_open}, {act::look},
          {act::open_append}, {act::append, 300 * kib}},
         0},
        {"more than a look reads at once",
         {{act::append, 3000 * kib}, {act::look_a_little, 1000 * kib},
          {act::look_a_little, 1}, {act::append, 10}, {act::look_a_little, 100 * kib}},
         0},
        {"cut and grown again, seen shorter",
         {{act::append, 500 * kib}, {act::look}, {act::cut, 0}, {act::look},
          {act::append, 200 * kib}},
         1},
        {"cut in the middle, seen shorter",
         {{act::append, 500 * kib}, {act::look}, {act::cut, 100 * kib}, {act::look},
          {act::append, 700 * kib}, {act::look}},
         1},
        {"opened anew and cut, grown past what was read before a look",
         {{act::append, 300 * kib}, {act::look}, {act::open_truncate},
          {act::append, 900 * kib}},
         1},
        {"opened again to extend: no sign of a cut, but the writer is not the expected one",
         {{act::append, 300 * kib}, {act::look}, {act::open_append}, {act::append, 100 * kib},
          {act::look}},
         1},
        {"the expected open, then one more",
         {{act::append, 100 * kib}, {act::look}, {act::expect_open}, {act::open_append},
          {act::append, 100 * kib}, {act::look}, {act::open_truncate}, {act::append, 400 * kib}},
         1},
        {"replaced by another file",
         {{act::append, 300 * kib}, {act::look}, {act::replace, 400 * kib}, {act::look},
          {act::append, 100 * kib}},
         1},
        {"replaced by a longer file between the last look and the end",
         {{act::append, 300 * kib}, {act::look}, {act::replace, 900 * kib}},
         1},
        {"removed and made again",
         {{act::append, 300 * kib}, {act::look}, {act::remove}, {act::look},
          {act::append, 250 * kib}, {act::look}, {act::append, 1}},
         1},
        {"replaced twice",
         {{act::append, 50 * kib}, {act::look}, {act::replace, 60 * kib}, {act::look},
          {act::replace, 70 * kib}, {act::append, 1}},
         2},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path();
        (void)unlink(file.c_str());
        writer_.reset();
        seed_ = static_cast<unsigned>(++n);
        growing_digest digest{folder_.get(), name};
        for (const step &s : c.steps)
            apply(digest, s);
        writer_.reset();
        std::optional<sha256_digest> followed = digest.finish();
        ASSERT_TRUE(followed);
        EXPECT_EQ(*followed, sha256_of_file(file.c_str()));
        EXPECT_EQ(digest.restarts(), c.restarts);
    }
}

TEST_F(GrowingDigest, NoFileNoDigest)
{
    growing_digest digest{folder_.get(), name};
    digest.follow();
    EXPECT_EQ(digest.finish(), std::nullopt);
}

} // namespace
