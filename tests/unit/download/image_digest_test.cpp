// The image digest: SHA-256 of files, and the digest text of the catalogue.
// Runs in the sandbox, where /tmp is private.
#include "download/image_digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// From FIPS 180-2: the empty message, "abc", and one million 'a' (more than
// one read block, and not a whole number of them).
const char *const empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char *const abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char *const million_a_sha256 = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
const char *const abc_sha256_upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

const std::string file_path = "/tmp/image-digest-fixture";

// A digest in lower-case hexadecimal, or "none", for readable failures.
std::string hex(const std::optional<sha256_digest> &digest)
{
    if (!digest)
        return "none";
    std::string text;
    for (unsigned char byte : *digest) {
        text += "0123456789abcdef"[byte >> 4];
        text += "0123456789abcdef"[byte & 0xf];
    }
    return text;
}

class Sha256OfFile : public ::testing::Test {
protected:
    void TearDown() override
    {
        unlink(file_path.c_str());
        rmdir(file_path.c_str());
    }
    std::optional<sha256_digest> digest_of(const std::string &content)
    {
        std::ofstream{file_path, std::ios::binary} << content;
        return sha256_of_file(file_path.c_str());
    }
};

TEST_F(Sha256OfFile, KnownDigests)
{
    struct {
        const char *name;
        std::string content;
        const char *sha256;
    } cases[] = {
        {"empty file", "", empty_sha256},
        {"abc", "abc", abc_sha256},
        {"more than one read block", std::string(1000000, 'a'), million_a_sha256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(digest_of(c.content)), c.sha256);
    }
}

TEST_F(Sha256OfFile, NothingForWhatCannotBeRead)
{
    EXPECT_EQ(hex(sha256_of_file(file_path.c_str())), "none");
    ASSERT_EQ(mkdir(file_path.c_str(), 0700), 0);
    EXPECT_EQ(hex(sha256_of_file(file_path.c_str())), "none");
}

TEST(ParseSha256, TakesExactly64HexDigitsInEitherCase)
{
    const std::string lower = abc_sha256;
    std::string mixed = lower;
    for (std::size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    struct {
        const char *name;
        std::string text;
        bool valid;
    } cases[] = {
        {"64 lower-case digits", lower, true},
        {"64 upper-case digits", abc_sha256_upper, true},
        {"64 digits of mixed case", mixed, true},
        {"63 digits", lower.substr(1), false},
        {"65 digits", lower + "0", false},
        {"a non-hex digit", lower.substr(0, 63) + "g", false},
        {"a non-hex digit first", "x" + lower.substr(1), false},
        {"a blank before", " " + lower, false},
        {"a blank after", lower + " ", false},
        {"line breaks around", "\n" + lower + "\n", false},
        {"a 0x prefix", "0x" + lower.substr(2), false},
        {"empty", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(parse_sha256(c.text)), c.valid ? lower : "none");
    }
}

} // namespace
