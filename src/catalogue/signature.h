// The keys a device trusts and the detached signature over a catalogue's
// exact bytes. Ed25519 signatures are the raw 64 bytes; ECDSA (P-256,
// P-384) and RSA (2048 bits or more, PKCS #1 v1.5) sign the SHA-256 digest.
// Verification is libcrypto's EVP_DigestVerify; nothing here does
// cryptography by hand.
#pragma once

#include "build_settings.h"
#include "support/c_owners.h"

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The build's folder of trusted keys.
inline constexpr const char *trusted_keys_folder = CNF_TRUSTED_KEYS;

// A signature file larger than this is refused unread: the largest
// signature of an accepted kind (RSA-16384) is 2 KiB.
inline constexpr std::size_t signature_size_limit = 16 * 1024;

// Why a key file is not used.
enum class key_refusal {
    none,
    not_read,          // cannot be opened or read (error holds the errno)
    too_large,         // far larger than any public key
    private_key,       // holds a private key: the wrong half was installed
    not_a_public_key,  // no PEM public key in it
    unsupported_kind,  // DSA, Ed448, RSA-PSS and the like
    unsupported_curve, // ECDSA on a curve other than P-256 or P-384
    rsa_too_short,     // RSA under 2048 bits
    // A key that someone but root (or the user the program runs as) could
    // write or replace would let them sign any catalogue.
    not_regular,            // not a regular file once links are followed
    foreign_owner,          // owned by another user
    group_writable,         // writable by its group
    others_writable,        // writable by others
    folder_foreign_owner,   // the key folder is owned by another user
    folder_group_writable,  // the key folder is writable by its group
    folder_others_writable, // the key folder is writable by others
    folder_not_trusted,     // a folder above the key folder is not root's (detail says how)
};
const char *key_refusal_text(key_refusal why);

struct parsed_key {
    evp_pkey key; // set when why is none
    key_refusal why = key_refusal::none;
};
// One key file's content: a PEM public key of an accepted kind.
parsed_key parse_trusted_key(std::string_view pem);

struct trusted_key {
    std::string name; // the file's name in the folder
    evp_pkey key;
};

struct skipped_key {
    std::string name;
    key_refusal why;
    int error = 0;
    // For folder_not_trusted: the reason, as the log gives it.
    std::string detail = {};
};

// The keys in the entries named *.pem of a folder, in name order. A missing
// folder holds none. The device trusts signing as soon as any such entry is
// there, whatever its kind and whether or not it is usable: a key that does
// not parse, a dangling link or a folder must not turn checking off. A key
// is used only when root (or the user the program runs as) alone controls
// its file, links followed, and the folder and every folder above it
// (support/root_controlled.h). A folder that is missing, or holds no such
// entry, means no key only when root controls where it is: otherwise
// someone else could have moved the keys aside, and every catalogue is
// refused (folder_failure says why).
struct trusted_key_set {
    std::string folder;
    std::vector<trusted_key> keys;
    std::vector<skipped_key> skipped;
    std::string folder_failure = {};
    bool any() const { return !keys.empty() || !skipped.empty() || !folder_failure.empty(); }
};
trusted_key_set load_trusted_keys(const std::string &folder);

struct signature_check {
    enum class verdict { verified, no_usable_key, empty, too_large, not_verified, catalogue_unread };
    verdict outcome;
    // The name of the key that verified the signature.
    std::string key_name = {};
};
// The reason for a failed check, as the log gives it.
const char *signature_failure_text(signature_check::verdict outcome);

// Where the signature of the catalogue at url is published: ".sig" added to
// the URL's path, before any query or fragment.
std::string signature_url(std::string_view url);

// Good when any one of keys verifies signature over message.
signature_check verify_signature(const std::vector<trusted_key> &keys, std::string_view message,
                                 std::string_view signature);
// The same over the bytes of the open file fd, read from its start.
signature_check verify_file_signature(const std::vector<trusted_key> &keys, int fd,
                                      std::string_view signature);
