// The partial's rules with a stand-in for wget: it appends to the partial
// what a row says, as wget -c continues whatever it finds, and reports the
// run's end as the row says. Which leftover is fetched again, what a failed
// run leaves, what takes the image's name. Runs in the sandbox, where /tmp
// and /var/log are private.
#include "download/partial_image.h"

#include "download/download_folder.h"
#include "download/image_digest.h"
#include "download/wget_run.h"
#include "support/unique_fd.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using test_support::log_messages;
namespace fs = std::filesystem;

const char *const url = "http://192.0.2.1/fw/image.bin";
const std::string name = "image.bin";
const std::string part = name + partial_image::suffix;
constexpr std::uint64_t image_size = 3000;

const wget_run finished{wget_run::how::finished};
wget_run failed(int status) { return {wget_run::how::failed, status}; }

// One run of the stand-in: the content it appends to the partial, by its
// label (null: it leaves the partial alone, as wget -c does a file it takes
// for complete; "": it makes the partial and writes nothing), and how the
// run ended.
struct fake_run {
    const char *appends;
    wget_run outcome;
};

// What one run was told.
struct told_run {
    std::string url;
    std::optional<std::uint64_t> size;
    std::optional<download_deadline> deadline;
    bool looks;
};

// Bytes that differ with the seed.
std::string bytes_of(unsigned seed, std::size_t size)
{
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return bytes;
}

class PartialImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        download_folder::taken taken = download_folder::take(made_.path() + "/dest");
        ASSERT_TRUE(taken.folder) << static_cast<int>(taken.why);
        folder_.emplace(std::move(*taken.folder));
        write(made_.path() + "/digest-input", image_);
        image_digest_ = sha256_of_file((made_.path() + "/digest-input").c_str());
        ASSERT_TRUE(image_digest_);
    }

    std::string dest() const { return folder_->path(); }
    std::string part_path() const { return dest() + "/" + part; }
    std::string stale() const { return "stale " + part_path() + " removed"; }
    std::string mismatch() const { return "sha256 mismatch: " + part_path(); }
    std::string over() const
    {
        return "download failed: " + part_path() + " over the published size " +
               std::to_string(image_size);
    }

    published_image published(bool sha256, std::optional<std::uint64_t> size) const
    {
        published_image published;
        if (sha256)
            published.sha256 = image_digest_;
        published.size = size;
        return published;
    }

    // The contents the rows name: the image, its head and tail, the start
    // of another image, another image of the same length, and bytes more.
    std::string content(const std::string &label) const
    {
        const std::map<std::string, std::string> contents = {
            {"", ""},
            {"image", image_},
            {"head", image_.substr(0, 1000)},
            {"tail", image_.substr(1000)},
            {"junk", bytes_of(2, 1000)},
            {"other", bytes_of(3, image_size)},
            {"extra", bytes_of(4, 500)},
        };
        std::string bytes;
        std::size_t from = 0;
        for (std::size_t plus; (plus = label.find('+', from)) != std::string::npos;
             from = plus + 1)
            bytes += contents.at(label.substr(from, plus - from));
        return bytes + contents.at(label.substr(from));
    }

    // The label of bytes, for a readable failure.
    std::string label_of(const std::string &bytes) const
    {
        for (const char *label : {"", "image", "head", "junk", "other", "junk+tail",
                                  "image+extra", "other+image"})
            if (content(label) == bytes)
                return label;
        return std::to_string(bytes.size()) + " other bytes";
    }

    static void write(const std::string &path, const std::string &bytes)
    {
        std::ofstream{path, std::ios::binary} << bytes;
    }
    static std::string read(const std::string &path)
    {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The folder's entries: a regular file by the label of its content, a
    // link by its target, anything else as "other".
    std::map<std::string, std::string> listing() const
    {
        std::map<std::string, std::string> entries;
        for (const fs::directory_entry &entry : fs::directory_iterator(dest())) {
            const std::string entry_name = entry.path().filename();
            if (entry.is_symlink())
                entries[entry_name] = "-> " + fs::read_symlink(entry.path()).string();
            else if (entry.is_regular_file())
                entries[entry_name] = label_of(read(entry.path()));
            else
                entries[entry_name] = "other";
        }
        return entries;
    }

    void clear_folder() const
    {
        for (const fs::directory_entry &entry : fs::directory_iterator(dest()))
            fs::remove_all(entry.path());
        unlink(updater_log_path);
    }

    // The stand-in for run_wget: runs as the rows say, and writes down what
    // each was told.
    fetch_step fake_wget(std::vector<fake_run> runs)
    {
        told_.clear();
        return [this, runs](const char *run_url, const download_folder &folder,
                             const std::string &run_part, const wget_bounds &bounds) {
            told_.push_back({run_url, bounds.size, bounds.deadline, bool(bounds.on_look)});
            if (told_.size() > runs.size()) {
                ADD_FAILURE() << "run " << told_.size() << " not expected";
                return failed(1);
            }
            const fake_run &run = runs[told_.size() - 1];
            if (run.appends) {
                unique_fd file{openat(folder.fd(), run_part.c_str(),
                                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                                      0644)};
                const std::string bytes = content(run.appends);
                EXPECT_TRUE(file.valid()) << std::strerror(errno);
                EXPECT_EQ(::write(file.get(), bytes.data(), bytes.size()),
                          static_cast<ssize_t>(bytes.size()));
            }
            if (bounds.on_look)
                bounds.on_look();
            return run.outcome;
        };
    }

    // The steps of one attempt, as the download driver takes them.
    static bool attempt(partial_image &partial)
    {
        return partial.make_way() && partial.fetch(url) && partial.passes_checks() &&
               partial.take_name();
    }

    test_support::temporary_folder made_{"partial-image"};
    std::optional<download_folder> folder_;
    const std::string image_ = bytes_of(1, image_size);
    std::optional<sha256_digest> image_digest_;
    std::vector<told_run> told_;
};

TEST_F(PartialImage, AnAttemptFetchesAgainOnlyWhatIsShownWrongAndKeepsWhatWgetCanContinue)
{
    using how = wget_run::how;
    const std::optional<std::uint64_t> sized = image_size;
    struct {
        const char *name;
        bool sha256;
        std::optional<std::uint64_t> size;
        const char *leftover;  // the partial before the attempt, by its label
        std::vector<fake_run> runs;
        bool named;
        std::map<std::string, std::string> left;
        std::vector<std::string> log;
        mode_t leftover_mode = 0644;
    } cases[] = {
        {"an image fetched whole is named", true, sized, nullptr, {{"image", finished}}, true,
         {{name, "image"}}, {}},
        // Fetched again from its start: the second run's append would
        // otherwise follow the leftover.
        {"an untouched leftover without a digest is fetched again from its start", false, {},
         "image", {{nullptr, finished}, {"image", finished}}, true, {{name, "image"}},
         {stale()}},
        {"an untouched leftover matching the digest is named without a second run", true,
         sized, "image", {{nullptr, finished}}, true, {{name, "image"}}, {}},
        {"an untouched leftover of other content is fetched again from its start", true,
         sized, "other", {{nullptr, finished}, {"image", finished}}, true, {{name, "image"}},
         {stale()}},
        {"a leftover fetched again and still wrong is not fetched a third time", true, sized,
         "other", {{nullptr, finished}, {"other", finished}}, false, {},
         {stale(), mismatch()}},
        {"a continued partial matching the digest is named", true, sized, "head",
         {{"tail", finished}}, true, {{name, "image"}}, {}},
        {"a continued partial failing the digest is fetched again from its start", true, {},
         "junk", {{"tail", finished}, {"image", finished}}, true, {{name, "image"}},
         {mismatch()}},
        {"a continued partial failing the digest twice is fetched again once, not twice", true,
         {}, "junk", {{"tail", finished}, {"other", finished}}, false, {},
         {mismatch(), mismatch()}},
        {"a continued partial without a digest is named as it stands", false, {}, "junk",
         {{"tail", finished}}, true, {{name, "junk+tail"}}, {}},
        {"an empty leftover has no start to fail: its mismatch is not fetched again", true, {},
         "", {{"other", finished}}, false, {}, {mismatch()}},
        // The published size.
        {"a leftover longer than the size goes before the run", false, sized, "image+extra",
         {{"image", finished}}, true, {{name, "image"}}, {stale()}},
        {"a run past the size loses the partial", false, sized, nullptr,
         {{"image+extra", finished}}, false, {}, {over()}},
        {"a run the size cap stopped loses the partial", false, sized, nullptr,
         {{"image", {how::over_size}}}, false, {}, {over()}},
        {"wget's file error with the partial at the size is over the size", false, sized,
         nullptr, {{"image", failed(wget_file_error)}}, false, {}, {over()}},
        {"a file error short of the size keeps the partial for wget -c", false, sized, nullptr,
         {{"head", failed(wget_file_error)}}, false, {{part, "head"}},
         {"download failed: wget exit status 3 (file I/O error)"}},
        {"a continued partial over the size goes without a second run", true, sized, "head",
         {{"image", finished}}, false, {}, {over()}},
        {"a run ending short of the size keeps the partial for wget -c", false, sized, nullptr,
         {{"head", finished}}, false, {{part, "head"}},
         {"download failed: " + part_path() + " is 1000 bytes, the catalogue says 3000"}},
        // Failed runs.
        {"a failed run keeps what it wrote for wget -c", false, {}, nullptr,
         {{"head", failed(4)}}, false, {{part, "head"}},
         {"download failed: wget exit status 4 (network failure)"}},
        {"a failed run removes the empty partial wget -O made", false, {}, nullptr,
         {{"", failed(8)}}, false, {},
         {"download failed: wget exit status 8 (server issued an error response)"}},
        {"a failed run after a stale leftover went is logged as the attempt's end", true, {},
         "other", {{nullptr, finished}, {"", failed(4)}}, false, {},
         {stale(), "download failed: wget exit status 4 (network failure)"}},
        {"a run too slow says how far it got and keeps the partial", false, sized, nullptr,
         {{"head", {how::too_slow}}}, false, {{part, "head"}},
         {"download too slow: " + part_path() + ", 1000 of 3000 bytes in 0 s"}},
        // A partial that group or others can write may have been opened for
        // writing by them: it goes before the run and is fetched afresh.
        {"a leftover that group can write goes and is fetched afresh", true, sized, "head",
         {{"image", finished}}, true, {{name, "image"}}, {stale()}, 0664},
        {"a leftover that others can write goes and is fetched afresh", true, sized, "head",
         {{"image", finished}}, true, {{name, "image"}}, {stale()}, 0666},
        {"a leftover only its owner can write is continued", true, sized, "head",
         {{"tail", finished}}, true, {{name, "image"}}, {}, 0600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_folder();
        if (c.leftover) {
            write(part_path(), content(c.leftover));
            ASSERT_EQ(chmod(part_path().c_str(), c.leftover_mode), 0);
        }
        const published_image image = published(c.sha256, c.size);
        partial_image partial{*folder_, name, image, fake_wget(c.runs)};
        EXPECT_EQ(attempt(partial), c.named);
        EXPECT_EQ(told_.size(), c.runs.size());
        EXPECT_EQ(listing(), c.left);
        EXPECT_EQ(log_messages(), c.log);
    }
}

TEST_F(PartialImage, EachRunIsToldTheSizeAndTheAttemptsDeadline)
{
    // A leftover of 40 s worth of bytes at the least rate, of 100 s: the
    // deadline is a minute and the 60 s still missing.
    const std::uint64_t size = 100 * least_download_rate;
    const std::vector<fake_run> runs = {{nullptr, finished}, {"", failed(4)}};
    unique_fd leftover{open(part_path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
    ASSERT_EQ(ftruncate(leftover.get(), static_cast<off_t>(40 * least_download_rate)), 0);
    const published_image image = published(true, size);
    partial_image partial{*folder_, name, image, fake_wget(runs)};
    const auto before = download_deadline::clock::now();
    EXPECT_FALSE(partial.fetch(url));
    const auto after = download_deadline::clock::now();
    // The stale leftover's second run keeps the attempt's deadline.
    ASSERT_EQ(told_.size(), 2u);
    for (const told_run &run : told_) {
        EXPECT_EQ(run.url, url);
        EXPECT_EQ(run.size, size);
        EXPECT_TRUE(run.looks);
        ASSERT_TRUE(run.deadline);
        EXPECT_FALSE(run.deadline->passed(before + std::chrono::seconds(119)));
        EXPECT_TRUE(run.deadline->passed(after + std::chrono::seconds(121)));
    }
}

TEST_F(PartialImage, WithoutASizeOrDigestARunHasNoDeadlineAndNothingToFollow)
{
    const std::vector<fake_run> runs = {{"image", finished}};
    const published_image image = published(false, std::nullopt);
    partial_image partial{*folder_, name, image, fake_wget(runs)};
    EXPECT_TRUE(partial.fetch(url));
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_FALSE(told_[0].size);
    EXPECT_FALSE(told_[0].deadline);
    EXPECT_FALSE(told_[0].looks);
}

TEST_F(PartialImage, TheWayIsMadeForWgetNeverThroughWhatIsThere)
{
    const std::string outside = made_.path() + "/outside";
    struct {
        const char *name;
        void (*prepare)(const std::string &partial, const std::string &outside);
        bool goes_on;
        std::map<std::string, std::string> left;
        bool logged_stale;
    } cases[] = {
        {"a symbolic link goes, not what it leads to",
         [](const std::string &partial, const std::string &to) {
             ASSERT_EQ(symlink(to.c_str(), partial.c_str()), 0);
         },
         true, {}, true},
        {"a link to a folder goes like any link",
         [](const std::string &partial, const std::string &) {
             ASSERT_EQ(symlink("/", partial.c_str()), 0);
         },
         true, {}, true},
        {"a second link of a file elsewhere goes, that file unchanged",
         [](const std::string &partial, const std::string &to) {
             ASSERT_EQ(link(to.c_str(), partial.c_str()), 0);
         },
         true, {}, true},
        {"a file of another user goes",
         [](const std::string &partial, const std::string &) {
             write(partial, "head");
             ASSERT_EQ(chown(partial.c_str(), 65534, 65534), 0);
         },
         true, {}, true},
        {"the program's own leftover stays for wget -c",
         [](const std::string &partial, const std::string &) {
             write(partial, "");
             ASSERT_EQ(chmod(partial.c_str(), 0644), 0);
         },
         true, {{part, ""}}, false},
        {"a leftover that group can write goes",
         [](const std::string &partial, const std::string &) {
             write(partial, "head");
             ASSERT_EQ(chmod(partial.c_str(), 0664), 0);
         },
         true, {}, true},
        {"a leftover that others can write goes",
         [](const std::string &partial, const std::string &) {
             write(partial, "head");
             ASSERT_EQ(chmod(partial.c_str(), 0602), 0);
         },
         true, {}, true},
        {"a folder stays and fails the attempt",
         [](const std::string &partial, const std::string &) {
             ASSERT_EQ(mkdir(partial.c_str(), 0755), 0);
         },
         false, {{part, "other"}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_folder();
        write(outside, "outside");
        c.prepare(part_path(), outside);
        const published_image image = published(false, image_size);
        partial_image partial{*folder_, name, image, fake_wget({})};
        EXPECT_EQ(partial.make_way(), c.goes_on);
        EXPECT_EQ(listing(), c.left);
        EXPECT_EQ(read(outside), "outside");
        std::vector<std::string> log;
        if (c.logged_stale)
            log.push_back(stale());
        else if (!c.goes_on)
            log.push_back("download failed: " + part_path() + " is not a regular file");
        EXPECT_EQ(log_messages(), log);
    }
}

TEST_F(PartialImage, AFolderOfTheImagesNameFailsTheAttemptBeforeAnyRun)
{
    ASSERT_EQ(mkdir((dest() + "/" + name).c_str(), 0755), 0);
    const published_image image = published(true, image_size);
    partial_image partial{*folder_, name, image, fake_wget({})};
    EXPECT_FALSE(partial.make_way());
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"download failed: " + dest() + "/" + name + " is a folder"});
}

TEST_F(PartialImage, ThePartialTakesTheNameFromALinkNotWhatItLeadsTo)
{
    const std::string outside = made_.path() + "/outside";
    write(outside, "outside");
    ASSERT_EQ(symlink(outside.c_str(), (dest() + "/" + name).c_str()), 0);
    const std::vector<fake_run> runs = {{"image", finished}};
    const published_image image = published(true, image_size);
    partial_image partial{*folder_, name, image, fake_wget(runs)};
    EXPECT_TRUE(attempt(partial));
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{name, "image"}}));
    EXPECT_EQ(read(outside), "outside");
}

TEST_F(PartialImage, OnlyAnEarlierImageOfTheDigestAndSizeIsTakenAsPublished)
{
    const std::string earlier = dest() + "/" + name;
    const std::string elsewhere = made_.path() + "/elsewhere";
    write(elsewhere, image_);
    ASSERT_EQ(chmod(elsewhere.c_str(), 0644), 0);
    struct {
        const char *name;
        void (*prepare)(const std::string &earlier, const std::string &elsewhere);
        bool sha256;
        std::uint64_t size;
        bool taken;
    } cases[] = {
        {"the published image", [](const std::string &at, const std::string &from) {
             fs::copy_file(from, at);
         }, true, image_size, true},
        {"without a digest nothing tells it from a stale one",
         [](const std::string &at, const std::string &from) { fs::copy_file(from, at); }, false,
         image_size, false},
        {"of the digest but another length than the size",
         [](const std::string &at, const std::string &from) { fs::copy_file(from, at); }, true,
         image_size + 1, false},
        {"a link to the published image is not followed",
         [](const std::string &at, const std::string &from) {
             ASSERT_EQ(symlink(from.c_str(), at.c_str()), 0);
         }, true, image_size, false},
        {"one that group or others can write may change once read",
         [](const std::string &at, const std::string &from) {
             fs::copy_file(from, at);
             ASSERT_EQ(chmod(at.c_str(), 0664), 0);
         }, true, image_size, false},
        {"a fifo does not hold the run up",
         [](const std::string &at, const std::string &) {
             ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
         }, true, image_size, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_folder();
        c.prepare(earlier, elsewhere);
        const published_image image = published(c.sha256, c.size);
        partial_image partial{*folder_, name, image, fake_wget({})};
        EXPECT_EQ(partial.earlier_image_is_published(), c.taken);
        std::vector<std::string> log;
        if (c.taken)
            log.push_back(earlier + " matches sha256, not fetched again");
        EXPECT_EQ(log_messages(), log);
    }
}

// The real fetch step, with a stand-in for wget first on the search path
// that appends to the file -O names, as wget does: under the widest mask
// an updater may hand the program, the partial and the image are still
// never writable by group or others.
TEST_F(PartialImage, ThePartialWgetMakesIsNeverWritableByGroupOrOthers)
{
    const std::string bin = made_.path() + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    write(bin + "/wget", "#!/bin/sh\n"
                         "while [ $# -gt 0 ]; do [ \"$1\" = -O ] && out=$2; shift; done\n"
                         "printf image >> \"$out\"\n");
    ASSERT_EQ(chmod((bin + "/wget").c_str(), 0755), 0);
    const char *search = std::getenv("PATH");
    const std::string path_before = search ? search : "/usr/bin:/bin";
    ASSERT_EQ(setenv("PATH", (bin + ":" + path_before).c_str(), 1), 0);
    for (mode_t mask : {mode_t{002}, mode_t{000}}) {
        SCOPED_TRACE(mask);
        clear_folder();
        const mode_t before = umask(mask);
        const published_image image = published(false, std::nullopt);
        partial_image partial{*folder_, name, image, run_wget};
        EXPECT_TRUE(attempt(partial));
        EXPECT_EQ(umask(before), mask);
        struct stat status {};
        ASSERT_EQ(lstat((dest() + "/" + name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
        EXPECT_EQ(read(dest() + "/" + name), "image");
    }
    ASSERT_EQ(setenv("PATH", path_before.c_str(), 1), 0);
}

TEST(WgetRun, AFailedRunSaysWhyAndTheSizesVerdictsAreLeftToThePartial)
{
    const std::string path = "/tmp/dest/image.bin.part";
    struct {
        wget_run run;
        std::vector<std::string> log;
    } cases[] = {
        {{wget_run::how::finished}, {}},
        {{wget_run::how::failed, 1}, {"download failed: wget exit status 1 (generic error)"}},
        {{wget_run::how::failed, 5},
         {"download failed: wget exit status 5 (SSL verification failure)"}},
        {{wget_run::how::failed, 9}, {"download failed: wget exit status 9 (unknown)"}},
        {{wget_run::how::killed, SIGKILL}, {"download failed: wget ended by signal 9"}},
        {{wget_run::how::stalled}, {std::string("download stalled: ") + url}},
        {{wget_run::how::too_slow}, {}},
        {{wget_run::how::over_size}, {}},
        {{wget_run::how::not_started, ENOENT},
         {"download failed: wget not started: No such file or directory"}},
        {{wget_run::how::no_progress_file, EACCES},
         {"download failed: progress file /usr/share/updater/.download_progress not opened: "
          "Permission denied"}},
        {{wget_run::how::partial_kept, EPERM},
         {"download failed: stale " + path + " not removed: Operation not permitted"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.run.ended));
        unlink(updater_log_path);
        log_failed_run(c.run, url, path);
        EXPECT_EQ(log_messages(), c.log);
    }
}

} // namespace
