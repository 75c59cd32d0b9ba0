/*
 * Ties each owner type to the library call that releases its resource, picked by overload on the
 * pointer's type. unique_ptr calls a deleter only for a non-null pointer, so fclose and closedir
 * never get null.
 */
#include "support/c_owners.h"

#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <libxml/xmlreader.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

// Frees the whole tree, so node pointers taken from the document end with it.
void c_release::operator()(_xmlDoc *doc) const { xmlFreeDoc(doc); }
void c_release::operator()(_xmlTextReader *reader) const { xmlFreeTextReader(reader); }
void c_release::operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
void c_release::operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
void c_release::operator()(BIO *bio) const { BIO_free(bio); }
void c_release::operator()(std::FILE *file) const { (void)std::fclose(file); }
// Nothing was written through a folder's stream.
void c_release::operator()(DIR *dir) const { (void)closedir(dir); }
void c_release::operator()(addrinfo *found) const { freeaddrinfo(found); }
void xml_free::operator()(unsigned char *text) const { xmlFree(text); }
void crypto_free::operator()(unsigned char *bytes) const { OPENSSL_free(bytes); }
