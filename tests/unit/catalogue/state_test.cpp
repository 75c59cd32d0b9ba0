/*
 * Checks the stored record of an optional serial and an optional date, first as values in memory
 * and then as a file on disk. The plain tests cover its text form, the merging of two records and
 * the file name made from a key and a URL. The fixture tests go through save_state and read_state
 * in a temporary folder: permissions, damaged files, links, leftovers and a folder that cannot be
 * made. The last test forks two writers on the same files to show that a save reads, merges and
 * writes as one step.
 */
#include "catalogue/state.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Read in a failure's message.
void PrintTo(const catalogue_record &record, std::ostream *out)
{
    *out << record_text(record);
}

namespace {

class CatalogueState : public ::testing::Test {
protected:
    // A file that cannot be opened gives an empty string, the same as an empty file, so tests that
    // must tell the two apart call access().
    std::string file_text(const std::string &name) const
    {
        std::ifstream file{folder_ + "/" + name, std::ios::binary};
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }
    void write(const std::string &name, const std::string &text) const
    {
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before the next call reads it. The folder must exist already.
        std::ofstream{folder_ + "/" + name, std::ios::binary} << text;
    }
    // The order of these three matters: base_ is taken from made_ and folder_ from base_, and
    // members are initialised as declared.
    test_support::temporary_folder made_{"catalogue-state"};
    const std::string base_ = made_.path();
    // Left unmade here, so that save_state has to create it; tests that plant a file first call
    // mkdir themselves.
    const std::string folder_ = base_ + "/state";
};

constexpr const char *name = "0123abcd.state";

catalogue_record record(std::optional<std::uint64_t> serial, const char *date = nullptr)
{
    return {serial, date ? parse_utc_date(date) : std::nullopt};
}

TEST(CatalogueRecord, ReadsBackWhatItWritesAndNothingElse)
{
    // Serial and date are absent or present independently, and INT64_MAX is the largest serial
    // tried.
    for (const catalogue_record &r : {record(std::nullopt), record(5), record(INT64_MAX),
                                      record(std::nullopt, "2026-01-01T00:00:00Z"),
                                      record(7, "2099-12-31T23:59:59Z")})
        EXPECT_EQ(parse_record(record_text(r)), r) << record_text(r);
    EXPECT_EQ(record_text(record(5, "2026-01-01T00:00:00Z")),
              "serial 5\ndate 2026-01-01T00:00:00Z\n");

    // Near misses of the two-line form: a missing last newline, extra or swapped lines, a serial
    // of zero or below, stray blanks, CR LF, and 31 February, which has the right shape but is no
    // date.
    const char *not_records[] = {
        "",
        "serial 5\n",
        "serial 5\ndate none",
        "serial 5\ndate 2026-01-0",
        "serial 5\ndate none\n\n",
        "serial 5\ndate none\nserial 6\n",
        "date none\nserial 5\n",
        "serial 0\ndate none\n",
        "serial -5\ndate none\n",
        "serial 5 \ndate none\n",
        "serial 5\r\ndate none\r\n",
        "serial none\ndate 2026-02-31T00:00:00Z\n",
        "serial\ndate\n",
        "\x00\xff garbage",
    };
    for (const char *text : not_records)
        EXPECT_EQ(parse_record(text), std::nullopt) << text;
}

TEST(CatalogueRecord, MergedKeepsTheHigherSerialAndTheLaterDate)
{
    // The fields are merged one by one: serial 5 comes from the first record and the February date
    // from the second, so the result equals neither input.
    EXPECT_EQ(merged(record(5, "2026-01-01T00:00:00Z"), record(3, "2026-02-01T00:00:00Z")),
              record(5, "2026-02-01T00:00:00Z"));
    // An absent field loses to a present one, whichever side it is on.
    EXPECT_EQ(merged(record(std::nullopt), record(3)), record(3));
    EXPECT_EQ(merged(record(3, "2026-01-01T00:00:00Z"), record(std::nullopt)),
              record(3, "2026-01-01T00:00:00Z"));
}

TEST(CatalogueRecord, TheFileIsNamedForThePublicKeyAndTheUrl)
{
    const char pem[] = "-----BEGIN PUBLIC KEY-----\n"
                       "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
                       "-----END PUBLIC KEY-----\n";
    // With -1 the length is taken from the terminating zero. The BIO reads pem in place, so the
    // array has to outlive it.
    const bio_owner bio{BIO_new_mem_buf(pem, -1)};
    ASSERT_NE(bio, nullptr);
    const evp_pkey key{PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)};
    ASSERT_NE(key, nullptr);
    // sha256sum of: openssl pkey -pubin -outform DER, a 0 byte, the URL up
    // to its query or fragment
    const std::string stable = "4f61051cf797dcc979fbd9cf62c9fbd547b4a5d8dcfc8165a4a6aaa54ae5187d.state";
    EXPECT_EQ(state_file_name(key.get(), "http://192.0.2.1/stable/catalogue.xml"), stable);
    EXPECT_EQ(state_file_name(key.get(), "http://192.0.2.1/stable/catalogue.xml?model=X100"),
              stable);
    EXPECT_EQ(state_file_name(key.get(), "http://192.0.2.1/stable/catalogue.xml#top"), stable);
    EXPECT_EQ(state_file_name(key.get(), "http://192.0.2.1/beta/catalogue.xml"),
              "34e5cecdf2e772e04785eae9165b9ad0b98c50c2e013a95bf5478e85b7b201cc.state");
    // The cut is at whichever mark comes first; the question mark here is already part of the
    // fragment.
    EXPECT_EQ(state_url_part("http://192.0.2.1/a.xml#x?y"), "http://192.0.2.1/a.xml");
}

TEST_F(CatalogueState, RoundTripInAFolderMadeForItsOwner)
{
    // No file is the ordinary first run: no record, but not reported as unreadable either.
    EXPECT_FALSE(read_state(folder_, name).record);
    EXPECT_FALSE(read_state(folder_, name).unreadable);

    state_saved saved = save_state(folder_, name, record(5, "2026-01-01T00:00:00Z"));
    ASSERT_TRUE(saved.saved) << saved.failure;
    struct stat status {};
    ASSERT_EQ(stat(folder_.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so an extra
    // bit of those fails too.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((folder_ + "/" + name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(read_state(folder_, name).record, record(5, "2026-01-01T00:00:00Z"));

    // Never lowered: a lower serial or an earlier date leaves them.
    ASSERT_TRUE(save_state(folder_, name, record(3, "2025-01-01T00:00:00Z")).saved);
    EXPECT_EQ(read_state(folder_, name).record, record(5, "2026-01-01T00:00:00Z"));
    // The new record has no date, so the stored one is carried over while the serial rises to 6.
    ASSERT_TRUE(save_state(folder_, name, record(6)).saved);
    EXPECT_EQ(file_text(name), "serial 6\ndate 2026-01-01T00:00:00Z\n");
    EXPECT_EQ(file_text(std::string(name) + ".new"), "");
}

TEST_F(CatalogueState, NothingToKeepWritesNothing)
{
    // Saving an empty record where no file exists succeeds without making one.
    ASSERT_TRUE(save_state(folder_, name, record(std::nullopt)).saved);
    EXPECT_EQ(access((folder_ + "/" + name).c_str(), F_OK), -1);
}

TEST_F(CatalogueState, ATornOrGarbageFileIsUnreadableAndReplaced)
{
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    // Two texts cut short, one of garbage and an empty file, each written over the result of the
    // round before.
    for (const char *text : {"serial 9\ndate 2026-01-0", "serial 9", "\x01\x02garbage", ""}) {
        SCOPED_TRACE(text);
        write(name, text);
        state_read read = read_state(folder_, name);
        EXPECT_TRUE(read.unreadable);
        EXPECT_FALSE(read.record);
        // It counts as no record: a lower serial than it held replaces it.
        ASSERT_TRUE(save_state(folder_, name, record(std::nullopt)).saved);
        // With a damaged file in place even an empty record is written, unlike the case where
        // there is no file at all.
        EXPECT_EQ(file_text(name), "serial none\ndate none\n");
    }
    // A link or a folder in its place is no record either.
    ASSERT_EQ(unlink((folder_ + "/" + name).c_str()), 0);
    // The target does not exist; what is reported is the link itself, not a missing file.
    ASSERT_EQ(symlink("elsewhere", (folder_ + "/" + name).c_str()), 0);
    EXPECT_EQ(read_state(folder_, name).file_not_trusted, "a symbolic link");
    EXPECT_FALSE(read_state(folder_, name).record);
    ASSERT_TRUE(save_state(folder_, name, record(2)).saved);
    // read_state gives no record for a link, so getting serial 2 back shows that the save put a
    // regular file in its place.
    EXPECT_EQ(read_state(folder_, name).record, record(2));
}

TEST_F(CatalogueState, ANewFileLeftByAPowerCutIsReplaced)
{
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    // The leftover's 99 must not count as a stored serial: the result is 4, and the .new name is
    // gone afterwards.
    write(std::string(name) + ".new", "serial 99\n");
    ASSERT_TRUE(save_state(folder_, name, record(4)).saved);
    EXPECT_EQ(file_text(name), "serial 4\ndate none\n");
    EXPECT_EQ(access((folder_ + "/" + name + ".new").c_str(), F_OK), -1);
}

TEST_F(CatalogueState, AFolderThatCannotBeMadeIsAFailureWithItsPath)
{
    // A regular file stands where a parent folder is needed, so making the folder below it fails
    // with ENOTDIR.
    std::ofstream{base_ + "/file"} << "x";
    const std::string below_file = base_ + "/file/state";
    state_saved saved = save_state(below_file, name, record(1));
    EXPECT_FALSE(saved.saved);
    EXPECT_EQ(saved.failure, below_file + ": Not a directory");
    // Nothing of a folder is there, and root controls where it would be.
    const state_read read = read_state(below_file, name);
    EXPECT_FALSE(read.record);
    EXPECT_TRUE(read.folder_not_trusted.empty());
}

TEST_F(CatalogueState, TwoWritersAtOnceNeverLoseTheHigherSerial)
{
    // Two processes raise the serial in turn, one to the odd numbers and one
    // to the even ones, each run to a state file of its own: without the
    // lock and the read under it, a writer that read an older record would
    // put a lower serial back, and the last one written would not be the
    // highest.
    constexpr int rounds = 20;
    // Writer 0 saves 1, 3, ... 99 and writer 1 saves 2, 4, ... 100, so whatever the interleaving
    // each file has to end at 100.
    constexpr int top = 100;
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            char go;
            // Each child has to close its own copy of the write end; while it held one, its read
            // would never see the end of the pipe.
            close(start[1]);
            if (read(start[0], &go, 1) != 0)
                _exit(2);
            for (int round = 0; round < rounds; ++round)
                for (int serial = 1 + w; serial <= top; serial += 2)
                    if (!save_state(folder_, std::to_string(round) + name, record(serial)).saved)
                        _exit(1);
            // _exit skips destructors and exit handlers, so a child does not run the fixture's
            // clean-up or the rest of the tests.
            _exit(0);
        }
    }
    close(start[0]);
    // Both start on the pipe's end.
    close(start[1]);
    for (pid_t writer : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        // Exit code 1 means a save failed, 2 that the wait on the pipe did.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int round = 0; round < rounds; ++round)
        EXPECT_EQ(read_state(folder_, std::to_string(round) + name).record, record(top)) << round;
}

} // namespace
