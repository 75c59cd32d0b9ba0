#include "catalogue/signature.h"

#include "support/file_read.h"
#include "support/root_controlled.h"
#include "support/unique_fd.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A PEM public key of RSA-16384 takes under 3 KiB.
constexpr std::size_t key_file_limit = 64 * 1024;
constexpr int least_rsa_bits = 2048;

// The read-only mapping of a whole file.
class mapped_file {
public:
    mapped_file(void *address, std::size_t size) : address_(address), size_(size) {}
    mapped_file(const mapped_file &) = delete;
    mapped_file &operator=(const mapped_file &) = delete;
    ~mapped_file()
    {
        if (address_ != MAP_FAILED)
            (void)munmap(address_, size_);  // cannot fail for a mapping of ours
    }
    bool valid() const { return address_ != MAP_FAILED; }
    std::string_view bytes() const { return {static_cast<const char *>(address_), size_}; }

private:
    void *address_;
    std::size_t size_;
};

// Never asks for a pass phrase: an encrypted private key reads as none.
int no_pass_phrase(char *, int, int, void *)
{
    return -1;
}

bio_owner memory_bio(std::string_view bytes)
{
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
        return nullptr;
    return bio_owner{BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))};
}

bool holds_private_key(std::string_view pem)
{
    bio_owner bio = memory_bio(pem);
    if (!bio)
        return false;
    evp_pkey key{PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr)};
    return key != nullptr;
}

key_refusal refusal_of_kind(EVP_PKEY *key)
{
    if (EVP_PKEY_is_a(key, "ED25519"))
        return key_refusal::none;
    if (EVP_PKEY_is_a(key, "RSA"))
        return EVP_PKEY_get_bits(key) >= least_rsa_bits ? key_refusal::none
                                                        : key_refusal::rsa_too_short;
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[80] = "";
        if (EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) != 1)
            return key_refusal::unsupported_curve;
        int nid = OBJ_txt2nid(group);
        return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 ? key_refusal::none
                                                                   : key_refusal::unsupported_curve;
    }
    return key_refusal::unsupported_kind;
}

bool key_verifies(EVP_PKEY *key, std::string_view message, std::string_view signature)
{
    md_context context{EVP_MD_CTX_new()};
    if (!context)
        return false;
    // Ed25519 hashes the message itself, in one pass over the whole of it.
    const char *digest = EVP_PKEY_is_a(key, "ED25519") ? nullptr : "SHA256";
    EVP_PKEY_CTX *key_context = nullptr;  // owned by context
    if (EVP_DigestVerifyInit_ex(context.get(), &key_context, digest, nullptr, nullptr, key,
                                nullptr) != 1)
        return false;
    if (EVP_PKEY_is_a(key, "RSA") &&
        EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) <= 0)
        return false;
    // 0 for a signature that does not verify, a negative value for one
    // that is malformed: both are a failure.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char *>(message.data()),
                            message.size()) == 1;
}

// Whether status is of a key file that only root, or the user the program
// runs as, can write or replace; as the secure shell's server asks of its
// key files.
key_refusal control_refusal(const struct stat &status)
{
    switch (control_problem_of(status)) {
    case control_problem::foreign_owner: return key_refusal::foreign_owner;
    case control_problem::others_writable: return key_refusal::others_writable;
    case control_problem::group_writable: return key_refusal::group_writable;
    default: return key_refusal::none;
    }
}

// Why the key folder, as the rule judged it, lends its keys no trust.
skipped_key folder_refusal(const control_failure &failure)
{
    if (!failure.where.empty())
        return {{}, key_refusal::folder_not_trusted, 0, control_failure_text(failure)};
    switch (failure.why) {
    case control_problem::none: return {{}, key_refusal::none};
    case control_problem::foreign_owner: return {{}, key_refusal::folder_foreign_owner};
    case control_problem::others_writable: return {{}, key_refusal::folder_others_writable};
    case control_problem::group_writable: return {{}, key_refusal::folder_group_writable};
    case control_problem::not_opened: return {{}, key_refusal::not_read, failure.error};
    default: return {{}, key_refusal::folder_not_trusted, 0, control_failure_text(failure)};
    }
}

// The content of the key file name in the folder dir, bounded.
skipped_key read_key_file(int dir, const std::string &name, std::string &content)
{
    // Only a regular file is opened: opening a device can have effects.
    struct stat status {};
    if (fstatat(dir, name.c_str(), &status, 0) != 0)
        return {name, key_refusal::not_read, errno};
    if (!S_ISREG(status.st_mode))
        return {name, key_refusal::not_regular};
    // O_NONBLOCK: a FIFO put in its place meanwhile must not hang the run.
    unique_fd fd{openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (!fd.valid())
        return {name, key_refusal::not_read, errno};
    // What was opened is judged, not what the name showed before.
    if (fstat(fd.get(), &status) != 0)
        return {name, key_refusal::not_read, errno};
    if (!S_ISREG(status.st_mode))
        return {name, key_refusal::not_regular};
    if (key_refusal why = control_refusal(status); why != key_refusal::none)
        return {name, why};
    std::optional<std::string> bytes = read_at_most(fd.get(), key_file_limit);
    if (!bytes)
        return {name, key_refusal::not_read, errno};
    if (bytes->size() > key_file_limit)
        return {name, key_refusal::too_large};
    content = std::move(*bytes);
    return {name, key_refusal::none};
}

bool named_pem(const std::string &name)
{
    const std::string_view suffix = ".pem";
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

const char *key_refusal_text(key_refusal why)
{
    switch (why) {
    case key_refusal::none: return "usable";
    case key_refusal::not_read: return "not read";
    case key_refusal::too_large: return "too large for a public key";
    case key_refusal::private_key: return "holds a private key";
    case key_refusal::not_a_public_key: return "holds no PEM public key";
    case key_refusal::unsupported_kind: return "is not Ed25519, ECDSA or RSA";
    case key_refusal::unsupported_curve: return "is ECDSA on a curve other than P-256 or P-384";
    case key_refusal::rsa_too_short: return "is RSA under 2048 bits";
    case key_refusal::not_regular: return "not a regular file";
    case key_refusal::foreign_owner: return "owned by another user";
    case key_refusal::group_writable: return "writable by group";
    case key_refusal::others_writable: return "writable by others";
    case key_refusal::folder_foreign_owner: return "folder owned by another user";
    case key_refusal::folder_group_writable: return "folder writable by group";
    case key_refusal::folder_others_writable: return "folder writable by others";
    case key_refusal::folder_not_trusted: return "folder not trusted";
    }
    return "unknown";
}

parsed_key parse_trusted_key(std::string_view pem)
{
    parsed_key parsed;
    if (holds_private_key(pem)) {
        parsed.why = key_refusal::private_key;
    } else if (bio_owner bio = memory_bio(pem); bio) {
        parsed.key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_pass_phrase, nullptr));
        parsed.why = parsed.key ? refusal_of_kind(parsed.key.get()) : key_refusal::not_a_public_key;
        if (parsed.why != key_refusal::none)
            parsed.key.reset();
    } else {
        parsed.why = key_refusal::not_a_public_key;
    }
    // What failed is told by the refusal; the queue must not mislead a
    // later caller of libcrypto.
    ERR_clear_error();
    return parsed;
}

trusted_key_set load_trusted_keys(const std::string &folder)
{
    trusted_key_set set;
    set.folder = folder;
    controlled_entry opened = open_controlled_folder(folder);
    if (opened.missing)
        return set;
    skipped_key refusal = folder_refusal(opened.failure);
    if (refusal.why == key_refusal::not_read) {
        // One that cannot be read may hold keys, and checking must not end
        // by accident.
        set.skipped.push_back({folder, key_refusal::not_read, refusal.error});
        return set;
    }
    if (!opened.fd.valid()) {
        // Its keys cannot be listed without it: read through the folder's
        // path instead, only to tell the log which entries are passed over.
        opened.fd = unique_fd{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (!opened.fd.valid()) {
            set.folder_failure = control_failure_text(opened.failure);
            return set;
        }
    }
    unique_fd &dir_fd = opened.fd;
    // The listing gets a descriptor of its own; dir_fd stays for openat.
    unique_fd listing{dup(dir_fd.get())};
    dir_owner dir{listing.valid() ? fdopendir(listing.get()) : nullptr};
    if (!dir) {
        set.skipped.push_back({folder, key_refusal::not_read, errno});
        return set;
    }
    listing.release();

    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                set.skipped.push_back({folder, key_refusal::not_read, errno});
            break;
        }
        std::string name = entry->d_name;
        if (named_pem(name))
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());

    // A folder that someone else could empty never means no key.
    if (names.empty() && refusal.why != key_refusal::none)
        set.folder_failure = control_failure_text(opened.failure);
    for (const std::string &name : names) {
        if (refusal.why != key_refusal::none) {
            skipped_key skipped = refusal;
            skipped.name = name;
            set.skipped.push_back(std::move(skipped));
            continue;
        }
        std::string content;
        skipped_key read = read_key_file(dir_fd.get(), name, content);
        if (read.why != key_refusal::none) {
            set.skipped.push_back(std::move(read));
            continue;
        }
        parsed_key parsed = parse_trusted_key(content);
        if (parsed.why != key_refusal::none)
            set.skipped.push_back({name, parsed.why});
        else
            set.keys.push_back({name, std::move(parsed.key)});
    }
    return set;
}

const char *signature_failure_text(signature_check::verdict outcome)
{
    switch (outcome) {
    case signature_check::verdict::verified: return "verified";
    case signature_check::verdict::no_usable_key: return "not checked: no usable trusted key";
    case signature_check::verdict::empty: return "empty";
    case signature_check::verdict::too_large: return "over 16384 bytes";
    case signature_check::verdict::not_verified: return "not verified by any trusted key";
    case signature_check::verdict::catalogue_unread: return "not checked: catalogue not read";
    }
    return "unknown";
}

std::string signature_url(std::string_view url)
{
    std::size_t path_end = std::min(url.find('?'), url.find('#'));
    if (path_end == std::string_view::npos)
        path_end = url.size();
    std::string sig(url.substr(0, path_end));
    sig += ".sig";
    sig += url.substr(path_end);
    return sig;
}

signature_check verify_signature(const std::vector<trusted_key> &keys, std::string_view message,
                                 std::string_view signature)
{
    if (keys.empty())
        return {signature_check::verdict::no_usable_key};
    if (signature.empty())
        return {signature_check::verdict::empty};
    if (signature.size() > signature_size_limit)
        return {signature_check::verdict::too_large};
    for (const trusted_key &key : keys) {
        if (key_verifies(key.key.get(), message, signature)) {
            ERR_clear_error();
            return {signature_check::verdict::verified, key.name};
        }
    }
    ERR_clear_error();
    return {signature_check::verdict::not_verified};
}

signature_check verify_file_signature(const std::vector<trusted_key> &keys, int fd,
                                      std::string_view signature)
{
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return {signature_check::verdict::catalogue_unread};
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size == 0)
        return verify_signature(keys, {}, signature);
    // Ed25519 takes the message whole, so the file is mapped rather than
    // read: its pages are the file's own cached ones (on a device's tmpfs,
    // the file itself), not a second copy.
    mapped_file mapped{mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0), size};
    if (!mapped.valid())
        return {signature_check::verdict::catalogue_unread};
    return verify_signature(keys, mapped.bytes(), signature);
}
