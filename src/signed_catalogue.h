// The signature check of a fetched catalogue, made whenever the device
// trusts a key. Every outcome is logged under Get_New_Fw_Info.
#pragma once

#include "catalogue_signature.h"

// Logs each key file that is passed over, and why.
void log_skipped_keys(const trusted_key_set &keys);

// Fetches the signature of the catalogue fetched from url, now open as
// catalogue_fd, into a temporary file of its own, and checks it with the
// usable keys: true when one of them verifies it. Its file is gone when
// this returns.
bool catalogue_signature_good(const char *url, int catalogue_fd, const trusted_key_set &keys);
