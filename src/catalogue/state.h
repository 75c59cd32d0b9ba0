// What the device has accepted from each trusted key at each catalogue
// URL: the highest serial and the latest date, one small file per key and
// URL in the state folder, so that
// an older catalogue is refused on every later run. A file is replaced
// whole (a temporary file beside it, flushed, renamed over it, the folder
// flushed), under a lock on the folder, so that neither a power cut nor a
// run beside this one can lose a higher serial. The folder and its files
// count only when root controls them (support/root_controlled.h).
#pragma once

#include "build_settings.h"
#include "catalogue/freshness.h"

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The build's state folder.
inline constexpr const char *catalogue_state_folder = CNF_STATE_DIR;

struct catalogue_record {
    std::optional<std::uint64_t> serial;
    std::optional<utc_seconds> date;
    bool operator==(const catalogue_record &other) const
    {
        return serial == other.serial && date == other.date;
    }
};

// The higher serial and the later date of the two.
catalogue_record merged(const catalogue_record &a, const catalogue_record &b);

// The file's text, and back; nothing for a text that is not a whole record.
std::string record_text(const catalogue_record &record);
std::optional<catalogue_record> parse_record(std::string_view text);

// The part of a catalogue URL that its state is kept for: the URL up to
// its first '?' or '#', so that a changing query does not start afresh.
std::string_view state_url_part(std::string_view url);

// The state file's name for key and the catalogue fetched from url: the
// SHA-256, in lower-case hex, of the public key's DER form, one 0 byte and
// state_url_part(url), plus ".state". Named for the key, not for its file,
// a key renamed keeps its state and a new key starts afresh; named for the
// URL too, each channel that one key signs keeps its own serials. Empty
// when the key cannot be encoded.
std::string state_file_name(EVP_PKEY *key, std::string_view url);

struct state_read {
    // Absent when there is no file or it could not be used.
    std::optional<catalogue_record> record;
    // The file is there but could not be read, or holds no record.
    bool unreadable = false;
    // The file is there but root does not control it: why. It counts as
    // absent, and is replaced when the state is saved.
    std::string file_not_trusted = {};
    // The folder, or one above it, is not root's: why. Nothing was read,
    // and nothing kept there can be believed.
    std::string folder_not_trusted = {};
};
// The record kept under name in folder. A missing folder (where root
// controls the folder above) or file is no record, and nothing to log.
state_read read_state(const std::string &folder, const std::string &name);

struct state_saved {
    bool saved = false;
    // Where it failed and why, as the log gives it.
    std::string failure;
};
// Raises the record kept under name in folder to record: under an exclusive
// lock on the folder the file is read again and merged, so that a higher
// serial that a run beside this one saved meanwhile stays. Nothing is
// written when the record would not change. The folder is made, for its
// owner only, when it is missing; one that root does not control is never
// written. A file there that root does not control counts as none, and is
// replaced.
state_saved save_state(const std::string &folder, const std::string &name,
                       const catalogue_record &record);

// Replaces the file name in folder whole with text, by the same rules as a
// record: the folder made for its owner when missing and never written
// when root does not control it, under the folder's lock, the new file
// owner-only, flushed and renamed over the old one. Nothing when it is
// done, else where it failed and why, as the log gives it.
std::optional<std::string> replace_state_file(const std::string &folder, const std::string &name,
                                              const std::string &text);
