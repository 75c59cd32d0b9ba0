// The walk over the catalogue: the root and category checks, the download
// servers and the first entry that matches this device, copied into the
// record and logged as they are read.
#pragma once

#include "catalogue/reader.h"
#include "firm_info.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// The firmware children that are copied into the record, with the name each
// one is logged under (none for updateInfoURL), and whether it is a URL.
struct firmware_field {
    const char *element;
    std::optional<std::string> firm_info::*field;
    const char *label;
    // A URL, which the log shows masked.
    bool is_url = false;
};

inline constexpr firmware_field firmware_fields[] = {
    {"version", &firm_info::version, "version"},
    {"number", &firm_info::number, "number"},
    {"buildNumber", &firm_info::build_number, "build number"},
    {"severity", &firm_info::severity, "severity"},
    {"pubDate", &firm_info::pub_date, "pubDate"},
    {"description", &firm_info::description, "description"},
    {"updateInfoURL", &firm_info::update_info_url, nullptr, true},
    {"newFeatureURL", &firm_info::new_feature_url, "new_feature_url", true},
    {"version_postfix", &firm_info::version_postfix, "version_postfix"},
    {"fw_mask1", &firm_info::fw_mask1, "fw_mask1"},
    {"fw_mask2", &firm_info::fw_mask2, "fw_mask2"},
    {"fw_mask3", &firm_info::fw_mask3, "fw_mask3"},
    {"start_time", &firm_info::start_time, "start_time"},
    {"sha256", &firm_info::sha256, "sha256"},
    {"size", &firm_info::size, "size"},
};

// Logs a firmware field's text as the walk reads it (a URL masked).
void log_firmware_field(const firmware_field &field, const std::string &value);

// What reading the catalogue came to.
enum class catalogue_verdict {
    found,
    no_entry,
    // The walk refused the catalogue and logged why.
    failed,
    // Not well-formed somewhere; nothing of the walk was kept or logged.
    not_well_formed,
};

// A check of the docRoot element (its attributes: the element's content is
// not read yet) before anything below it is walked: false refuses the
// catalogue, and the check has logged why.
using root_check = std::function<bool(const xmlNode &root)>;

// Walks the document from its start, logging as it goes, and stops where
// the verdict is known: the rest of the document is not read. No text may
// be longer than text_bound, the catalogue file's size, and the texts of
// one walk together no longer than four times that. No entry is built
// whole: its texts are read as the reader passes them. check, when there
// is one, is asked first.
catalogue_verdict scan_catalogue(catalogue_reader &reader, const char *url,
                                 const char *category, firm_info &info, std::size_t text_bound,
                                 const root_check &check = {});

// Reads the catalogue to its end, from the start of the document that each
// call of open_reader gives: when it is not well-formed somewhere, neither
// the record nor the log shows that it was walked. The walk's entries are
// held back until the end proved the document sound.
catalogue_verdict read_catalogue(const std::function<catalogue_reader()> &open_reader,
                                 const char *url, const char *category, firm_info &info,
                                 std::size_t text_bound, const root_check &check = {});
