// The catalogue as the drivers see it: the record filled from the
// catalogue at a URL. Its steps run in this order: the fetch, the
// signature when the device trusts a key, the freshness of a signed
// catalogue's root, the walk into the record, and what a verified
// catalogue says of its key's serial and date kept. Every step is logged
// under Get_New_Fw_Info, and the temporary files are gone when it returns.
#pragma once

#include "firm_info.h"

enum class catalogue_outcome {
    found,
    no_entry,
    // Logged why.
    failed,
};

// Fills info from the entry for its model in the category of the
// catalogue at url.
catalogue_outcome load_catalogue(const char *url, const char *category, firm_info &info);
