// What a run took from a catalogue that it read whole, kept for the next
// run at the same catalogue URL, model and display model: the walk's
// outcome and the record's catalogue fields, the answer's validators, and
// under a trusted key the signature's digest, the key and the root's
// attributes. One file per URL, model and display model in the state
// folder, named by a digest (the catalogue URL itself is never written
// there), with a digest of its own content inside; at most
// kept_entry_limit of them, the oldest replaced first. Written through the
// state folder's one writer (state.h), read only when root controls the
// folder and the file.
#pragma once

#include "catalogue/file.h"
#include "catalogue/freshness.h"
#include "firm_info.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kept_entry_limit = 8;
// A kept entry holds the record's texts: more than this is not kept.
inline constexpr std::size_t kept_entry_size_limit = 1024 * 1024;

struct kept_entry {
    // The walk found this model's entry; otherwise the catalogue had none.
    bool found = false;
    // The record's catalogue fields (servers, URLs, firmware fields).
    firm_info fields;
    answer_validators validators;
    // Under a trusted key: the SHA-256 of the signature's bytes and of the
    // verifying key's DER form, in lower-case hex, and the root's
    // attributes as published.
    std::optional<std::string> signature_digest;
    std::optional<std::string> key_id;
    catalogue_attributes root;
    // When it was kept, seconds since the epoch, UTC.
    std::int64_t kept_at = 0;
};

// The file name for a catalogue URL, model and display model: the SHA-256,
// in lower-case hex, of the three joined by 0 bytes, plus ".kept".
std::string kept_entry_name(std::string_view url, std::string_view model,
                            std::string_view display_model);

// The file's text, ending in its digest line, and back: nothing for a text
// its digest does not cover, kept by another version of the program, or
// not whole.
// The text is read into entry, which is left in part filled when false.
std::string kept_entry_text(const kept_entry &entry);
bool parse_kept_entry(std::string_view text, kept_entry &entry);

enum class kept_read {
    read,
    // A missing folder or file.
    none,
    // The folder or the file is not root's (see support/root_controlled.h):
    // what it holds, or that it holds nothing, cannot be believed.
    not_trusted,
    // The file could not be read, or is another version's, torn, or its
    // digest wrong.
    unreadable,
};
struct kept_lookup {
    kept_read got = kept_read::none;
    // When not trusted: the path judged and why, "PATH not trusted: REASON".
    std::string not_trusted;
};
// Reads the entry kept under name in folder into entry.
kept_lookup read_kept_entry(const std::string &folder, const std::string &name,
                            kept_entry &entry);

// Keeps entry under name in folder, through the state's writer; beforehand,
// under the same lock, the oldest other kept entries are removed so that at
// most kept_entry_limit stay. Empty on success, otherwise why not.
std::string save_kept_entry(const std::string &folder, const std::string &name,
                            const kept_entry &entry);

// Copies the kept fields into info, logging each as the walk logs it.
void apply_kept_entry(const kept_entry &entry, const char *category, firm_info &info);
// The walk's outcome and the record's fields, from a record the walk
// filled, taken into entry, whose signature fields are cleared.
void keep_fields(const firm_info &info, bool found, kept_entry &entry);
