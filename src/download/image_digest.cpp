#include "download/image_digest.h"

#include "support/c_owners.h"
#include "support/file_read.h"
#include "support/hex_digit.h"
#include "support/unique_fd.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <memory>

namespace {

constexpr std::size_t read_block = 64 * 1024;

} // namespace

std::optional<sha256_digest> parse_sha256(std::string_view text)
{
    sha256_digest digest{};
    if (text.size() != 2 * digest.size())
        return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        digest[i] = static_cast<unsigned char>((high << 4) | low);
    }
    return digest;
}

std::optional<sha256_digest> sha256_of_file(const char *path)
{
    unique_fd file{open(path, O_RDONLY | O_CLOEXEC)};
    if (!file.valid())
        return std::nullopt;
    return sha256_of_fd(file.get());
}

std::optional<sha256_digest> sha256_of_fd(int fd)
{
    md_context context{EVP_MD_CTX_new()};
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;

    std::array<unsigned char, read_block> block;
    for (;;) {
        ssize_t got = read_some(fd, block.data(), block.size());
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got)) != 1)
            return std::nullopt;
    }

    sha256_digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
        return std::nullopt;
    return digest;
}
