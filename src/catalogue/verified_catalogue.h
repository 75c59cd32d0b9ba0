// The signature check of a fetched catalogue, made whenever the device
// trusts a key, and the checks of a verified catalogue's root against what
// the device has seen from that key. Every outcome is logged under
// Get_New_Fw_Info.
#pragma once

#include "catalogue/signature.h"
#include "catalogue/state.h"

#include <string>
#include <string_view>

// Logs each key file that is passed over, and why.
void log_skipped_keys(const trusted_key_set &keys);

// Whether the device has a usable trusted key to check a signature with:
// false, logged why, when it has none.
bool any_usable_key(const trusted_key_set &keys);

// The signature of the catalogue at url, fetched into a temporary file of
// its own (gone when this returns) and read. A fetch that failed is logged
// and leaves fetched false; one stopped at signature_size_limit is fetched
// but too_large.
struct fetched_signature {
    bool fetched = false;
    bool too_large = false;
    std::string bytes = {};
};
fetched_signature fetch_signature(const char *url);

// The usable key that verifies signature over the catalogue open as
// catalogue_fd, logged; or null, with the refusal logged, and no_retry
// false when fetching the pair again may change it (the signature empty,
// too large or not verified, on a first try).
const trusted_key *catalogue_signature_good(const trusted_key_set &keys, int catalogue_fd,
                                            const fetched_signature &signature, bool first_try,
                                            bool &no_retry);
// The usable key whose id (key_id_of) is id, or null.
const trusted_key *usable_key_of_id(const trusted_key_set &keys, std::string_view id);
// A key's id: the SHA-256 of its DER form in lower-case hex; empty when
// the key cannot be encoded.
std::string key_id_of(EVP_PKEY *key);

// A catalogue that key verified: whether its root says it is current and
// meant for its URL, and, once it was read whole and accepted, its serial
// and date kept for the key and the URL. A state folder that root does not
// control refuses it.
class verified_catalogue {
public:
    verified_catalogue(const trusted_key_set &keys, const trusted_key &key, const char *url);

    // Logs the attributes of the document's root, as published, and checks
    // them against the key's floor and the latest date it signed: false
    // when the catalogue is refused (logged why).
    bool accepts(const catalogue_attributes &published);
    // The catalogue was read to its end and accepted: its serial and date
    // are kept, a failure logged.
    void remember() const;

private:
    std::string key_folder_;
    std::string floor_name_;
    std::string state_name_;
    std::string url_;
    std::optional<catalogue_record> accepted_;
};
