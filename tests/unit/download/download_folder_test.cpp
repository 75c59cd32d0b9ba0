#include "download/download_folder.h"
#include "download/leftover.h"
#include "support/unique_fd.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using problem = download_folder::problem;

class DownloadFolder : public ::testing::Test {
protected:
    static void write_file(const std::string &path, const std::string &content)
    {
        std::ofstream{path, std::ios::binary} << content;
    }
    static std::string read_file(const std::string &path)
    {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::vector<std::string> entries(const std::string &path)
    {
        std::vector<std::string> names;
        dir_owner dir{opendir(path.c_str())};
        while (const dirent *entry = dir ? readdir(dir.get()) : nullptr)
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        return names;
    }

    test_support::temporary_folder made_{"download-folder"};
    const std::string base_ = made_.path();
};

TEST_F(DownloadFolder, APlainFileIsNotAFolderAndStaysAsItWas)
{
    const std::string path = base_ + "/plain";
    write_file(path, "keep me");
    download_folder::taken taken = download_folder::take(path);
    EXPECT_FALSE(taken.folder);
    EXPECT_EQ(taken.why, problem::not_a_folder);
    EXPECT_EQ(read_file(path), "keep me");
}

TEST_F(DownloadFolder, AMissingFolderIsMadeWithItsParents)
{
    const std::string path = base_ + "/a/b/c";
    download_folder::taken taken = download_folder::take(path);
    ASSERT_TRUE(taken.folder) << static_cast<int>(taken.why);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(taken.folder->path(), path);
}

TEST_F(DownloadFolder, AFolderBelowAFileCannotBeMade)
{
    write_file(base_ + "/file", "");
    download_folder::taken taken = download_folder::take(base_ + "/file/sub");
    EXPECT_EQ(taken.why, problem::not_made);
    EXPECT_EQ(taken.error, ENOTDIR);
}

TEST_F(DownloadFolder, ALinkToAFolderIsAFolder)
{
    ASSERT_EQ(mkdir((base_ + "/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (base_ + "/link").c_str()), 0);
    EXPECT_TRUE(download_folder::take(base_ + "/link").folder);
}

TEST_F(DownloadFolder, IsLockedWhileHeldAndLeavesNoLockFile)
{
    const std::string path = base_ + "/dest";
    {
        download_folder::taken first = download_folder::take(path);
        ASSERT_TRUE(first.folder);
        download_folder::taken second = download_folder::take(path);
        EXPECT_FALSE(second.folder);
        EXPECT_EQ(second.why, problem::busy);
        // Another program's lock on the folder is seen the same way.
        int other = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
        close(other);
    }
    EXPECT_TRUE(download_folder::take(path).folder);
    EXPECT_EQ(entries(path), std::vector<std::string>{});
}

TEST_F(DownloadFolder, CountsTheBytesOfItsFiles)
{
    const std::string path = base_ + "/dest";
    download_folder::taken taken = download_folder::take(path);
    ASSERT_TRUE(taken.folder);
    EXPECT_EQ(taken.folder->bytes(), 0u);
    write_file(path + "/image.pat", std::string(3000, 'x'));
    write_file(path + "/other.pat", std::string(500, 'y'));
    ASSERT_EQ(mkdir((path + "/sub").c_str(), 0755), 0);
    write_file(path + "/sub/ignored", std::string(100, 'z'));
    EXPECT_EQ(taken.folder->bytes(), 3500u);
    EXPECT_EQ(taken.folder->bytes(), 3500u);
}

TEST_F(DownloadFolder, ALeftoverIsUntouchedUntilItsSizeTimeOrInodeChange)
{
    const std::string path = base_ + "/image.pat";
    EXPECT_FALSE(leftover_at(AT_FDCWD, path));
    write_file(path, "partial");
    std::optional<leftover> before = leftover_at(AT_FDCWD, path);
    ASSERT_TRUE(before);
    EXPECT_TRUE(untouched(*before, AT_FDCWD, path));

    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_FALSE(untouched(*before, AT_FDCWD, path));

    before = leftover_at(AT_FDCWD, path);
    std::ofstream{path, std::ios::binary | std::ios::app} << "more";
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_FALSE(untouched(*before, AT_FDCWD, path));

    // A copy made beside it, so it cannot have the same inode.
    before = leftover_at(AT_FDCWD, path);
    write_file(path + ".new", read_file(path));
    ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_FALSE(untouched(*before, AT_FDCWD, path));

    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_FALSE(untouched(*before, AT_FDCWD, path));
}

TEST_F(DownloadFolder, ALinkIsNoLeftoverAndIsNotFollowed)
{
    const std::string target = base_ + "/outside";
    const std::string path = base_ + "/image.pat";
    write_file(target, "outside");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_FALSE(leftover_at(AT_FDCWD, path));
    unique_fd folder{open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_TRUE(folder.valid());
    EXPECT_FALSE(leftover_at(folder.get(), "image.pat"));
    ASSERT_EQ(unlink(path.c_str()), 0);
    write_file(path, "partial");
    EXPECT_TRUE(leftover_at(folder.get(), "image.pat"));
}

} // namespace
