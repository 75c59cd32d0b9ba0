// One owner for each resource of the C libraries the program holds: a
// unique_ptr whose deleter is the library's own release, so that a unit
// that takes such a resource names its owner here and writes no deleter.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <memory>
#include <openssl/types.h>

struct addrinfo;
struct _xmlDoc;
struct _xmlTextReader;

// The release of each resource, chosen by its type.
struct c_release {
    void operator()(_xmlDoc *doc) const;
    void operator()(_xmlTextReader *reader) const;
    void operator()(EVP_PKEY *key) const;
    void operator()(EVP_MD_CTX *context) const;
    void operator()(BIO *bio) const;
    // A failed fclose loses the stream's last writes: the one stream the
    // program writes, the updater log, drops an entry it cannot write,
    // whatever the cause.
    void operator()(std::FILE *file) const;
    void operator()(DIR *dir) const;
    void operator()(addrinfo *found) const;
};

// Bytes that libxml2 handed out (a text: xmlChar is unsigned char) and
// bytes that libcrypto did (a key's encoding): one type, two releases.
struct xml_free {
    void operator()(unsigned char *text) const;
};
struct crypto_free {
    void operator()(unsigned char *bytes) const;
};

using xml_doc = std::unique_ptr<_xmlDoc, c_release>;
using xml_reader = std::unique_ptr<_xmlTextReader, c_release>;
using xml_text = std::unique_ptr<unsigned char, xml_free>;
using crypto_bytes = std::unique_ptr<unsigned char, crypto_free>;
using evp_pkey = std::unique_ptr<EVP_PKEY, c_release>;
using md_context = std::unique_ptr<EVP_MD_CTX, c_release>;
using bio_owner = std::unique_ptr<BIO, c_release>;
using file_owner = std::unique_ptr<std::FILE, c_release>;
using dir_owner = std::unique_ptr<DIR, c_release>;
using addrinfo_owner = std::unique_ptr<addrinfo, c_release>;
