// Trusted keys and catalogue signatures. The keys are made here with
// libcrypto, the signatures as the openssl command line makes them: raw
// Ed25519, and SHA-256 with ECDSA (DER) or RSA PKCS #1 v1.5.
#include "catalogue/signature.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class kind { ed25519, p256, p384, rsa2048, rsa1024, secp256k1, ed448 };

evp_pkey make_key(kind k)
{
    switch (k) {
    case kind::ed25519: return evp_pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")};
    case kind::ed448: return evp_pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448")};
    case kind::p256: return evp_pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
    case kind::p384: return evp_pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")};
    case kind::secp256k1: return evp_pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1")};
    case kind::rsa2048: return evp_pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})};
    case kind::rsa1024: return evp_pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024})};
    }
    return nullptr;
}

// Keys are slow to make under emulation: each kind is made once, and a
// second of each for "another key's signature".
EVP_PKEY *key_of(kind k, int which = 0)
{
    static std::map<std::pair<kind, int>, evp_pkey> made;
    evp_pkey &key = made[{k, which}];
    if (!key)
        key = make_key(k);
    return key.get();
}

std::string bio_text(BIO *bio)
{
    char *data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string public_pem(EVP_PKEY *key)
{
    bio_owner bio{BIO_new(BIO_s_mem())};
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        return {};
    return bio_text(bio.get());
}

std::string private_pem(EVP_PKEY *key)
{
    bio_owner bio{BIO_new(BIO_s_mem())};
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bio_text(bio.get());
}

std::string sign(EVP_PKEY *key, std::string_view message)
{
    md_context context{EVP_MD_CTX_new()};
    const char *digest = EVP_PKEY_is_a(key, "ED25519") ? nullptr : "SHA256";
    std::size_t length = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(message.data());
    if (!context ||
        EVP_DigestSignInit_ex(context.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, bytes, message.size()) != 1)
        return {};
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       bytes, message.size()) != 1)
        return {};
    signature.resize(length);
    return signature;
}

std::vector<trusted_key> trusting(std::initializer_list<std::pair<const char *, EVP_PKEY *>> keys)
{
    std::vector<trusted_key> trusted;
    for (const auto &[name, key] : keys) {
        parsed_key parsed = parse_trusted_key(public_pem(key));
        EXPECT_EQ(parsed.why, key_refusal::none) << name;
        trusted.push_back({name, std::move(parsed.key)});
    }
    return trusted;
}

const std::string catalogue =
    "<?xml version=\"1.0\"?>\n<docRoot><storage><model><modelName>X100</modelName></model>"
    "</storage></docRoot>\n";
const std::string other_catalogue =
    "<?xml version=\"1.0\"?>\n<docRoot><storage><model><modelName>X200</modelName></model>"
    "</storage></docRoot>\n";

// ---------------------------------------------------------------- keys

struct key_case {
    const char *name;
    std::string (*pem)();
    key_refusal expected;
};

std::string garbled_pem()
{
    std::string pem = public_pem(key_of(kind::p256));
    pem[pem.size() / 2] = '!';
    return pem;
}

std::string cut_pem()
{
    std::string pem = public_pem(key_of(kind::rsa2048));
    return pem.substr(0, pem.size() / 2);
}

const key_case key_cases[] = {
    {"ed25519_accepted", [] { return public_pem(key_of(kind::ed25519)); }, key_refusal::none},
    {"ecdsa_p256_accepted", [] { return public_pem(key_of(kind::p256)); }, key_refusal::none},
    {"ecdsa_p384_accepted", [] { return public_pem(key_of(kind::p384)); }, key_refusal::none},
    {"rsa2048_accepted", [] { return public_pem(key_of(kind::rsa2048)); }, key_refusal::none},
    {"rsa1024_too_short", [] { return public_pem(key_of(kind::rsa1024)); },
     key_refusal::rsa_too_short},
    {"secp256k1_other_curve", [] { return public_pem(key_of(kind::secp256k1)); },
     key_refusal::unsupported_curve},
    {"ed448_other_kind", [] { return public_pem(key_of(kind::ed448)); },
     key_refusal::unsupported_kind},
    {"malformed_base64", garbled_pem, key_refusal::not_a_public_key},
    {"cut_short", cut_pem, key_refusal::not_a_public_key},
    {"empty_file", [] { return std::string{}; }, key_refusal::not_a_public_key},
    {"not_pem", [] { return std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI\n"); },
     key_refusal::not_a_public_key},
    {"ed25519_private_key", [] { return private_pem(key_of(kind::ed25519)); },
     key_refusal::private_key},
    {"rsa_private_key", [] { return private_pem(key_of(kind::rsa2048)); },
     key_refusal::private_key},
    {"private_key_beside_public",
     [] { return public_pem(key_of(kind::p256)) + private_pem(key_of(kind::p256)); },
     key_refusal::private_key},
};

class TrustedKeyFile : public ::testing::TestWithParam<key_case> {};

TEST_P(TrustedKeyFile, IsAcceptedOrRefusedForItsReason)
{
    parsed_key parsed = parse_trusted_key(GetParam().pem());
    EXPECT_EQ(parsed.why, GetParam().expected) << key_refusal_text(parsed.why);
    EXPECT_EQ(parsed.key != nullptr, GetParam().expected == key_refusal::none);
}

INSTANTIATE_TEST_SUITE_P(Keys, TrustedKeyFile, ::testing::ValuesIn(key_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------- signatures

struct signature_case {
    const char *name;
    // The signature offered for catalogue, made with the trusted key.
    std::string (*offered)(EVP_PKEY *trusted, EVP_PKEY *other);
    signature_check::verdict expected;
};

const signature_case signature_cases[] = {
    {"good", [](EVP_PKEY *k, EVP_PKEY *) { return sign(k, catalogue); },
     signature_check::verdict::verified},
    {"one_byte_changed",
     [](EVP_PKEY *k, EVP_PKEY *) {
         std::string s = sign(k, catalogue);
         s[s.size() / 2] ^= 0x01;
         return s;
     },
     signature_check::verdict::not_verified},
    {"truncated",
     [](EVP_PKEY *k, EVP_PKEY *) {
         std::string s = sign(k, catalogue);
         return s.substr(0, s.size() - 1);
     },
     signature_check::verdict::not_verified},
    {"one_byte_appended", [](EVP_PKEY *k, EVP_PKEY *) { return sign(k, catalogue) + '\n'; },
     signature_check::verdict::not_verified},
    {"empty", [](EVP_PKEY *, EVP_PKEY *) { return std::string{}; },
     signature_check::verdict::empty},
    {"another_catalogues", [](EVP_PKEY *k, EVP_PKEY *) { return sign(k, other_catalogue); },
     signature_check::verdict::not_verified},
    {"another_keys", [](EVP_PKEY *, EVP_PKEY *other) { return sign(other, catalogue); },
     signature_check::verdict::not_verified},
    {"html_error_page",
     [](EVP_PKEY *, EVP_PKEY *) { return std::string("<html><body>404 Not Found</body></html>\n"); },
     signature_check::verdict::not_verified},
    {"over_the_limit",
     [](EVP_PKEY *k, EVP_PKEY *) {
         return sign(k, catalogue) + std::string(signature_size_limit, '\0');
     },
     signature_check::verdict::too_large},
};

const kind signing_kinds[] = {kind::ed25519, kind::p256, kind::p384, kind::rsa2048};

const char *kind_name(kind k)
{
    switch (k) {
    case kind::ed25519: return "ed25519";
    case kind::p256: return "p256";
    case kind::p384: return "p384";
    case kind::rsa2048: return "rsa2048";
    default: return "other";
    }
}

class CatalogueSignature : public ::testing::TestWithParam<std::tuple<kind, signature_case>> {};

TEST_P(CatalogueSignature, IsVerifiedOnlyWhenGood)
{
    const auto &[k, row] = GetParam();
    std::vector<trusted_key> keys = trusting({{"device.pem", key_of(k)}});
    std::string offered = row.offered(key_of(k), key_of(k, 1));
    signature_check check = verify_signature(keys, catalogue, offered);
    EXPECT_EQ(check.outcome, row.expected) << signature_failure_text(check.outcome);
    EXPECT_EQ(check.key_name, row.expected == signature_check::verdict::verified ? "device.pem" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, CatalogueSignature,
    ::testing::Combine(::testing::ValuesIn(signing_kinds), ::testing::ValuesIn(signature_cases)),
    [](const auto &info) {
        return std::string(kind_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

TEST(CatalogueSignature, TheCatalogueChangedByOneByteIsNotVerified)
{
    for (kind k : signing_kinds) {
        std::vector<trusted_key> keys = trusting({{"device.pem", key_of(k)}});
        std::string changed = catalogue;
        changed[changed.size() / 2] ^= 0x20;
        EXPECT_EQ(verify_signature(keys, changed, sign(key_of(k), catalogue)).outcome,
                  signature_check::verdict::not_verified)
            << kind_name(k);
    }
}

TEST(CatalogueSignature, AnyOneTrustedKeyVerifies)
{
    std::vector<trusted_key> keys = trusting({{"old.pem", key_of(kind::rsa2048)},
                                              {"new.pem", key_of(kind::ed25519)},
                                              {"spare.pem", key_of(kind::p384)}});
    signature_check check = verify_signature(keys, catalogue, sign(key_of(kind::ed25519), catalogue));
    EXPECT_EQ(check.outcome, signature_check::verdict::verified);
    EXPECT_EQ(check.key_name, "new.pem");
}

TEST(CatalogueSignature, NoKeyVerifiesNothing)
{
    EXPECT_EQ(verify_signature({}, catalogue, sign(key_of(kind::ed25519), catalogue)).outcome,
              signature_check::verdict::no_usable_key);
}

TEST(CatalogueSignature, IsPublishedBesideTheCatalogueBeforeAnyQuery)
{
    const std::pair<const char *, const char *> urls[] = {
        {"http://host/catalogue.xml", "http://host/catalogue.xml.sig"},
        {"https://host/a/b.xml?model=X100&x=1", "https://host/a/b.xml.sig?model=X100&x=1"},
        {"http://host/c.xml#top", "http://host/c.xml.sig#top"},
        {"http://host/c.xml?q=1#top?x", "http://host/c.xml.sig?q=1#top?x"},
        {"http://host/c.xml#top?x", "http://host/c.xml.sig#top?x"},
        {"file:///srv/c.xml", "file:///srv/c.xml.sig"},
    };
    for (const auto &[url, sig] : urls)
        EXPECT_EQ(signature_url(url), sig) << url;
}

// ------------------------------------------------------------- files

class TrustedKeyFolder : public ::testing::Test {
protected:
    void write(const std::string &name, const std::string &content)
    {
        std::ofstream{folder_ + "/" + name, std::ios::binary} << content;
    }
    test_support::temporary_folder made_{"catalogue-signature"};
    const std::string folder_ = made_.path();
};

TEST_F(TrustedKeyFolder, HoldsTheRegularPemFilesInNameOrder)
{
    write("b-ed25519.pem", public_pem(key_of(kind::ed25519)));
    write("a-rsa.pem", public_pem(key_of(kind::rsa2048)));
    write("c-short.pem", public_pem(key_of(kind::rsa1024)));
    write("d-private.pem", private_pem(key_of(kind::p256)));
    write("readme.txt", public_pem(key_of(kind::p256)));
    write("e-pem", public_pem(key_of(kind::p256)));
    ASSERT_EQ(mkdir((folder_ + "/f-folder.pem").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((folder_ + "/g-fifo.pem").c_str(), 0600), 0);
    ASSERT_EQ(symlink("b-ed25519.pem", (folder_ + "/h-link.pem").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.pem", (folder_ + "/i-dangling.pem").c_str()), 0);

    trusted_key_set set = load_trusted_keys(folder_);
    std::vector<std::string> names;
    for (const trusted_key &key : set.keys)
        names.push_back(key.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a-rsa.pem", "b-ed25519.pem", "h-link.pem"}));
    // Every entry named *.pem counts, whatever its kind: none of them may
    // turn checking off unnoticed.
    const std::vector<std::tuple<std::string, key_refusal, int>> skipped = {
        {"c-short.pem", key_refusal::rsa_too_short, 0},
        {"d-private.pem", key_refusal::private_key, 0},
        {"f-folder.pem", key_refusal::not_regular, 0},
        {"g-fifo.pem", key_refusal::not_regular, 0},
        {"i-dangling.pem", key_refusal::not_read, ENOENT},
    };
    std::vector<std::tuple<std::string, key_refusal, int>> found;
    for (const skipped_key &key : set.skipped)
        found.emplace_back(key.name, key.why, key.error);
    EXPECT_EQ(found, skipped);
    EXPECT_TRUE(set.any());
}

TEST_F(TrustedKeyFolder, OnlyKeysThatRootControlsAreUsed)
{
    const std::string pem = public_pem(key_of(kind::ed25519));
    struct {
        const char *name;
        mode_t folder_mode;
        mode_t file_mode;
        uid_t owner;
        uid_t folder_owner;
        key_refusal why;
    } cases[] = {
        {"root's own", 0755, 0644, 0, 0, key_refusal::none},
        {"read-only for all", 0555, 0444, 0, 0, key_refusal::none},
        {"file writable by others", 0755, 0646, 0, 0, key_refusal::others_writable},
        {"file writable by group", 0755, 0664, 0, 0, key_refusal::group_writable},
        {"file writable by all", 0755, 0666, 0, 0, key_refusal::others_writable},
        {"file a user owns", 0755, 0644, 1000, 0, key_refusal::foreign_owner},
        {"folder a user owns", 0755, 0644, 0, 1000, key_refusal::folder_foreign_owner},
        {"folder writable by others", 0757, 0644, 0, 0, key_refusal::folder_others_writable},
        {"folder writable by group", 0775, 0644, 0, 0, key_refusal::folder_group_writable},
        {"folder sticky and open to all", 01777, 0644, 0, 0, key_refusal::folder_others_writable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = folder_ + "/" + c.name;
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string file = folder + "/key.pem";
        std::ofstream{file, std::ios::binary} << pem;
        ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
        ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        trusted_key_set set = load_trusted_keys(folder);
        EXPECT_TRUE(set.any());
        if (c.why == key_refusal::none) {
            ASSERT_EQ(set.keys.size(), 1u);
            EXPECT_TRUE(set.skipped.empty());
        } else {
            EXPECT_TRUE(set.keys.empty());
            ASSERT_EQ(set.skipped.size(), 1u);
            EXPECT_EQ(set.skipped[0].why, c.why);
        }
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    }
}

TEST_F(TrustedKeyFolder, WithoutPemFilesTrustsNothing)
{
    write("readme.txt", "keys go here\n");
    EXPECT_FALSE(load_trusted_keys(folder_).any());
}

TEST_F(TrustedKeyFolder, OnlyAnUnparsableKeyStillAsksForASignature)
{
    write("broken.pem", "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n");
    trusted_key_set set = load_trusted_keys(folder_);
    EXPECT_TRUE(set.keys.empty());
    EXPECT_TRUE(set.any());
}

TEST_F(TrustedKeyFolder, AHugeKeyFileIsRefusedUnparsed)
{
    write("huge.pem", std::string(1 << 20, 'A'));
    trusted_key_set set = load_trusted_keys(folder_);
    ASSERT_EQ(set.skipped.size(), 1u);
    EXPECT_EQ(set.skipped[0].why, key_refusal::too_large);
}

TEST_F(TrustedKeyFolder, AMissingFolderTrustsNothing)
{
    EXPECT_FALSE(load_trusted_keys(folder_ + "/missing").any());
    write("plain-file", "x");
    EXPECT_FALSE(load_trusted_keys(folder_ + "/plain-file").any());
}

TEST_F(TrustedKeyFolder, TheCatalogueFileIsVerifiedFromItsStart)
{
    write("catalogue.xml", catalogue);
    write("empty.xml", "");
    std::vector<trusted_key> keys = trusting({{"device.pem", key_of(kind::p256)}});
    for (const auto &[name, content] : {std::pair{"catalogue.xml", catalogue},
                                        std::pair{"empty.xml", std::string{}}}) {
        int fd = open((folder_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Read to its end already, as the reader leaves it.
        ASSERT_GE(lseek(fd, 0, SEEK_END), 0);
        signature_check good = verify_file_signature(keys, fd, sign(key_of(kind::p256), content));
        signature_check bad = verify_file_signature(keys, fd, sign(key_of(kind::p256), "x"));
        close(fd);
        EXPECT_EQ(good.outcome, signature_check::verdict::verified) << name;
        EXPECT_EQ(bad.outcome, signature_check::verdict::not_verified) << name;
    }
}

} // namespace
