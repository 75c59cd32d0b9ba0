// A kept entry's text over arbitrary bytes. Each input is read twice: as it
// is, and with its digest line (the last one that starts "digest ", if any)
// replaced by the right one, so that the lines before it are read too and
// not only refused for their digest.
//
// Checked on every text read: it ends in a line "digest " and 64 lower-case
// hex digits that is the SHA-256 of every byte before it, computed here with
// libcrypto, and it starts with this version's first line; written again,
// the entry reads back the same, field by field. The text the program
// writes is the one form of an entry (writing what it reads back gives the
// same bytes) and never longer than a text that reads as the same entry:
// the reader also takes the keys in any order and counts with leading
// zeros, which the writer never writes.
#include "catalogue/kept_entry.h"
#include "fuzz_support.h"

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view first_line = "check_new_firmware kept entry " CNF_VERSION "\n";
constexpr std::string_view digest_key = "digest ";
constexpr std::size_t hex_length = 64;

void require(bool holds, const char *what)
{
    fuzz_support::require(holds, "fuzz_kept_entry", what);
}

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1 &&
                length == 32,
            "SHA-256 failed");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xf];
    }
    return hex;
}

bool is_lower_hex(std::string_view text)
{
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Every field an entry holds, those the text never carries included.
bool same(const kept_entry &a, const kept_entry &b)
{
    const firm_info &x = a.fields;
    const firm_info &y = b.fields;
    return a.found == b.found && a.kept_at == b.kept_at &&
           x.download_server == y.download_server && x.display_model == y.display_model &&
           x.model == y.model && x.version == y.version && x.number == y.number &&
           x.build_number == y.build_number && x.severity == y.severity &&
           x.pub_date == y.pub_date && x.description == y.description &&
           x.download_url == y.download_url && x.dest_folder == y.dest_folder &&
           x.update_info_url == y.update_info_url && x.new_feature_url == y.new_feature_url &&
           x.version_postfix == y.version_postfix && x.fw_mask1 == y.fw_mask1 &&
           x.fw_mask2 == y.fw_mask2 && x.fw_mask3 == y.fw_mask3 &&
           x.start_time == y.start_time && x.sha256 == y.sha256 && x.size == y.size &&
           x.signed_catalogue == y.signed_catalogue && a.validators == b.validators &&
           a.signature_digest == b.signature_digest && a.key_id == b.key_id &&
           a.root.serial == b.root.serial && a.root.date == b.root.date &&
           a.root.expires == b.root.expires && a.root.name == b.root.name;
}

void check(std::string_view text)
{
    kept_entry entry;
    if (!parse_kept_entry(text, entry))
        return;

    // The last line is the digest of all before it.
    const std::size_t line_length = digest_key.size() + hex_length + 1;
    require(text.size() >= first_line.size() + line_length, "a short text was read");
    const std::size_t line_at = text.size() - line_length;
    const std::string_view line = text.substr(line_at);
    require(text[line_at - 1] == '\n', "the digest line does not start a line");
    require(line.substr(0, digest_key.size()) == digest_key && line.back() == '\n',
            "the text does not end in a digest line");
    const std::string_view given = line.substr(digest_key.size(), hex_length);
    require(is_lower_hex(given), "the digest is not lower-case hex");
    require(given == sha256_hex(text.substr(0, line_at)), "the digest does not cover the text");
    require(text.substr(0, first_line.size()) == first_line, "another version's entry was read");
    require(entry.kept_at >= 0, "a kept time before the epoch was read");

    // Written again, the same entry; written from that, the same bytes.
    const std::string written = kept_entry_text(entry);
    kept_entry again;
    require(parse_kept_entry(written, again), "a written entry does not read back");
    require(same(entry, again), "a written entry reads back otherwise");
    require(kept_entry_text(again) == written, "the written form is not the entry's one form");
    require(written.size() <= text.size(), "the written form is longer than the text read");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    check(input);

    const std::size_t digest_at = input.rfind("\ndigest ");
    std::string repaired{input.substr(0, digest_at == std::string_view::npos ? input.size()
                                                                              : digest_at + 1)};
    const std::string digest = sha256_hex(repaired);
    repaired += digest_key;
    repaired += digest;
    repaired += '\n';
    check(repaired);
    return 0;
}
