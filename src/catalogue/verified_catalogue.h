// The signature check of a fetched catalogue, made whenever the device
// trusts a key, and the checks of a verified catalogue's root against what
// the device has seen from that key. Every outcome is logged under
// Get_New_Fw_Info.
#pragma once

#include "catalogue/signature.h"
#include "catalogue/state.h"

#include <libxml/tree.h>

#include <string>

// Logs each key file that is passed over, and why.
void log_skipped_keys(const trusted_key_set &keys);

// Fetches the signature of the catalogue fetched from url, now open as
// catalogue_fd, into a temporary file of its own, and checks it with the
// usable keys: the key that verifies it, or null. A signature that no key
// verifies is fetched once more before the catalogue is refused: the
// publisher may have replaced the catalogue and its signature between the
// two fetches. Its file is gone when this returns.
const trusted_key *catalogue_signature_good(const char *url, int catalogue_fd,
                                            const trusted_key_set &keys);

// A catalogue that key verified: whether its root says it is current and
// meant for its URL, and, once it was read whole and accepted, its serial
// and date kept for the key and the URL. A state folder that root does not
// control refuses it.
class verified_catalogue {
public:
    verified_catalogue(const trusted_key_set &keys, const trusted_key &key, const char *url);

    // Logs the attributes of the document's root and checks them against
    // the key's floor and the latest date it signed: false when the
    // catalogue is refused (logged why).
    bool accepts(const xmlNode &root);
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
