// Trusted key files and catalogue signatures over arbitrary bytes. The input
// is a key file's content, a NUL byte, then the signature offered for a
// fixed catalogue. The key is parsed as a file of the key folder is; the
// signature is checked against it (when usable) and against keys made at
// start, whose private halves the fuzzer never sees.
//
// Checked on every input: a refused key comes without a key, a usable one
// is of an accepted kind; no signature ever verifies by a key made at
// start; an empty or oversized signature is refused before any key is
// tried; a verified signature names the key that verified it.
#include "catalogue/signature.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string_view>

namespace {

const std::string_view message =
    "<?xml version=\"1.0\"?>\n<docRoot><storage><model><modelName>X100</modelName></model>"
    "</storage></docRoot>\n";

void require(bool holds, const char *what)
{
    fuzz_support::require(holds, "fuzz_signature", what);
}

std::vector<trusted_key> &unknown_keys()
{
    static std::vector<trusted_key> keys = [] {
        std::vector<trusted_key> made;
        made.push_back({"ed25519.pem", evp_pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")}});
        made.push_back({"p256.pem", evp_pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")}});
        made.push_back({"rsa.pem", evp_pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA",
                                                               std::size_t{2048})}});
        for (const trusted_key &key : made)
            require(key.key != nullptr, "key not made");
        return made;
    }();
    return keys;
}

bool accepted_kind(EVP_PKEY *key)
{
    return EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "EC") ||
           (EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_get_bits(key) >= 2048);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::size_t end = input.find('\0');
    std::string_view pem = input.substr(0, end);
    std::string_view signature =
        end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);

    parsed_key parsed = parse_trusted_key(pem);
    require((parsed.why == key_refusal::none) == (parsed.key != nullptr),
            "a key and its refusal disagree");
    if (parsed.key)
        require(accepted_kind(parsed.key.get()), "a key of a refused kind was accepted");

    std::vector<trusted_key> &unknown = unknown_keys();
    signature_check check = verify_signature(unknown, message, signature);
    require(check.outcome != signature_check::verdict::verified, "a signature was forged");
    if (signature.empty())
        require(check.outcome == signature_check::verdict::empty, "an empty signature was tried");
    else if (signature.size() > signature_size_limit)
        require(check.outcome == signature_check::verdict::too_large,
                "an oversized signature was tried");

    if (parsed.key) {
        std::vector<trusted_key> keys;
        keys.push_back({"fuzzed.pem", std::move(parsed.key)});
        check = verify_signature(keys, message, signature);
        require(check.outcome != signature_check::verdict::verified || check.key_name == "fuzzed.pem",
                "the verifying key is misnamed");
    }
    require(verify_signature({}, message, signature).outcome ==
                signature_check::verdict::no_usable_key,
            "no key verified something");
    return 0;
}
