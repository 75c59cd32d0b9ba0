#include "catalogue/kept_entry.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// The entry text reads back as, or nothing when it is refused.
std::optional<kept_entry> parsed(std::string_view text)
{
    kept_entry entry;
    if (!parse_kept_entry(text, entry))
        return std::nullopt;
    return entry;
}

kept_read read_back(const std::string &folder, const std::string &name,
                    std::optional<kept_entry> *out = nullptr)
{
    kept_entry entry;
    const kept_read got = read_kept_entry(folder, name, entry).got;
    if (out && got == kept_read::read)
        *out = entry;
    return got;
}

kept_entry sample()
{
    kept_entry entry;
    entry.found = true;
    entry.fields.download_server[0] = "mirror1.test";
    entry.fields.download_url[1] = "http://user:secret@mirror2.test/fw.pat?token=x";
    entry.fields.version = "4.4.0";
    entry.fields.description = std::string("line\nbreak and \0 byte", 21);
    entry.fields.sha256 = std::string(64, 'a');
    entry.validators.etag = "\"abc\"";
    entry.validators.last_modified = "Mon, 06 May 2024 10:00:00 GMT";
    entry.signature_digest = std::string(64, 'b');
    entry.root.serial = "5";
    entry.kept_at = 1714989600;
    return entry;
}

void expect_same(const kept_entry &a, const kept_entry &b)
{
    EXPECT_EQ(a.found, b.found);
    EXPECT_EQ(a.fields.download_server, b.fields.download_server);
    EXPECT_EQ(a.fields.download_url, b.fields.download_url);
    EXPECT_EQ(a.fields.version, b.fields.version);
    EXPECT_EQ(a.fields.description, b.fields.description);
    EXPECT_EQ(a.fields.sha256, b.fields.sha256);
    EXPECT_EQ(a.fields.size, b.fields.size);
    EXPECT_TRUE(a.validators == b.validators);
    EXPECT_EQ(a.signature_digest, b.signature_digest);
    EXPECT_EQ(a.root.serial, b.root.serial);
    EXPECT_EQ(a.root.expires, b.root.expires);
    EXPECT_EQ(a.kept_at, b.kept_at);
}

TEST(KeptEntry, ReadsBackWhatItWrites)
{
    const std::optional<kept_entry> back = parsed(kept_entry_text(sample()));
    ASSERT_TRUE(back);
    expect_same(*back, sample());
    const std::optional<kept_entry> empty = parsed(kept_entry_text(kept_entry{}));
    ASSERT_TRUE(empty);
    expect_same(*empty, kept_entry{});
}

TEST(KeptEntry, RefusesWhatItsDigestDoesNotCover)
{
    const std::string text = kept_entry_text(sample());
    EXPECT_FALSE(parsed(""));
    EXPECT_FALSE(parsed(text.substr(0, text.size() - 1)));
    EXPECT_FALSE(parsed(text.substr(0, text.size() / 2)));
    EXPECT_FALSE(parsed(text + "x"));
    std::string changed = text;
    changed[changed.find("4.4.0")] = '9';
    EXPECT_FALSE(parsed(changed));
    // Every single byte changed is refused.
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::string flipped = text;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
        EXPECT_FALSE(parsed(flipped)) << at;
    }
}

TEST(KeptEntry, RefusesAnotherVersionsEntry)
{
    std::string text = kept_entry_text(sample());
    const std::size_t line_end = text.find('\n');
    text.replace(0, line_end, "check_new_firmware kept entry 0.0.0-other");
    // Its digest made again, so that only the version is wrong.
    const std::string body = text.substr(0, text.rfind("\ndigest ") + 1);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(body.data()), body.size(), digest);
    std::string hex;
    for (unsigned char byte : digest) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 0xf];
    }
    EXPECT_FALSE(parsed(body + "digest " + hex + "\n"));
}

TEST(KeptEntry, IsNamedByADigestOfUrlModelAndDisplayModel)
{
    const std::string name = kept_entry_name("http://192.0.2.1/c.xml?token=secret", "X100", "M200");
    EXPECT_EQ(name.size(), 64u + 5u);
    EXPECT_EQ(name.substr(64), ".kept");
    EXPECT_EQ(name.find("token"), std::string::npos);
    EXPECT_NE(name, kept_entry_name("http://192.0.2.1/c.xml?token=secret", "X100", "M201"));
    EXPECT_NE(name, kept_entry_name("http://192.0.2.1/c.xml?token=secret", "X10", "0M200"));
    EXPECT_NE(name, kept_entry_name("http://192.0.2.1/c.xml", "X100", "M200"));
    EXPECT_EQ(name, kept_entry_name("http://192.0.2.1/c.xml?token=secret", "X100", "M200"));
}

class KeptEntryFolder : public ::testing::Test {
protected:
    test_support::temporary_folder made_{"kept-entry"};
    const std::string folder_ = made_.path() + "/state";
};

TEST_F(KeptEntryFolder, SavedOwnerOnlyAndReadBack)
{
    const std::string name = kept_entry_name("http://192.0.2.1/c.xml", "X100", "M200");
    EXPECT_EQ(read_back(folder_, name), kept_read::none);
    ASSERT_EQ(save_kept_entry(folder_, name, sample()), "");
    struct stat status {};
    ASSERT_EQ(stat((folder_ + "/" + name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::optional<kept_entry> back;
    ASSERT_EQ(read_back(folder_, name, &back), kept_read::read);
    ASSERT_TRUE(back);
    expect_same(*back, sample());
    std::ofstream{folder_ + "/" + name, std::ios::binary} << "garbage";
    EXPECT_EQ(read_back(folder_, name), kept_read::unreadable);
}

TEST_F(KeptEntryFolder, KeepsAtMostEightTheOldestGoingFirst)
{
    std::vector<std::string> names;
    for (int i = 0; i < 11; ++i) {
        names.push_back(kept_entry_name("http://192.0.2.1/c" + std::to_string(i) + ".xml", "X",
                                        "M"));
        ASSERT_EQ(save_kept_entry(folder_, names.back(), sample()), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A state file beside them is not one of them.
    std::ofstream{folder_ + "/abc.state"} << "serial 1\ndate none\n";
    ASSERT_EQ(save_kept_entry(folder_, names.back(), sample()), "");
    std::vector<std::string> left;
    for (const auto &item : std::filesystem::directory_iterator(folder_))
        left.push_back(item.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected(names.begin() + 3, names.end());
    expected.push_back("abc.state");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

TEST(AnswerHeaders, TheLastAnswersStatusAndValidators)
{
    const answer_headers plain = parse_answer_headers(
        "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nlast-modified:  Mon, 06 May 2024 10:00:00 GMT \r\n\r\n");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.validators.etag, "\"v1\"");
    EXPECT_EQ(plain.validators.last_modified, "Mon, 06 May 2024 10:00:00 GMT");
    const answer_headers proxied = parse_answer_headers(
        "HTTP/1.1 200 Connection established\r\nETag: x\r\n\r\nHTTP/2 304\r\n\r\n");
    EXPECT_EQ(proxied.status, 304);
    EXPECT_FALSE(proxied.validators.etag);
    EXPECT_EQ(parse_answer_headers("").status, 0);
    EXPECT_EQ(parse_answer_headers("HTTP/1.0 5x0 Bad\r\n").status, 0);
    EXPECT_EQ(parse_answer_headers("HTTP/1.0 500 Oops\r\n").status, 500);
}

TEST(AnswerHeaders, OnlyHttpAndHttpsHaveAStatus)
{
    EXPECT_TRUE(is_http_url("http://192.0.2.1/c.xml"));
    EXPECT_TRUE(is_http_url("HTTPS://192.0.2.1/c.xml"));
    EXPECT_TRUE(is_http_url("192.0.2.1/c.xml"));
    EXPECT_FALSE(is_http_url("file:///tmp/c.xml"));
    EXPECT_FALSE(is_http_url("ftp://192.0.2.1/c.xml"));
}

} // namespace
