// The outcome record: what one run found, in a small file of the state
// folder that the device's script and a monitoring agent read. Replaced
// whole each run, owner-only, by the state folder's writer
// (catalogue/state.h).
#pragma once

#include "catalogue/freshness.h"

#include <optional>
#include <string>

// The record's name in the state folder.
inline constexpr const char *outcome_file_name = "outcome";

enum class run_result {
    newer,    // a firmware newer than the installed one is published
    current,  // the installed firmware is the newest published
    no_entry, // the catalogue has no entry for this model
    failed,   // the check (or the download) failed: see failure
};

struct run_outcome {
    utc_seconds time = 0;
    bool download = false;
    run_result result = run_result::failed;
    // The failure's log text, for a failed run.
    std::string failure = {};
};

// The record's text: key=value lines
//   time=YYYY-MM-DDTHH:MM:SSZ
//   mode=check | download
//   result=newer | current | no-entry | failed
//   failure=TEXT            (a failed run only; CR, LF and \ written \r, \n, \\)
std::string outcome_text(const run_outcome &outcome);

// Writes the record into folder; nothing when done, else why not.
std::optional<std::string> save_outcome(const std::string &folder, const run_outcome &outcome);
