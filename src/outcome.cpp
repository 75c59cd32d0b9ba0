#include "outcome.h"

#include "catalogue/state.h"

namespace {

const char *result_text(run_result result)
{
    switch (result) {
    case run_result::newer:
        return "newer";
    case run_result::current:
        return "current";
    case run_result::no_entry:
        return "no-entry";
    case run_result::failed:
        break;
    }
    return "failed";
}

// One line whatever the text holds.
std::string one_line(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

} // namespace

std::string outcome_text(const run_outcome &outcome)
{
    std::string text = "time=" + utc_date_text(outcome.time) + "\nmode=" +
                       (outcome.download ? "download" : "check") + "\nresult=" +
                       result_text(outcome.result) + "\n";
    if (outcome.result == run_result::failed)
        text += "failure=" + one_line(outcome.failure) + "\n";
    return text;
}

std::optional<std::string> save_outcome(const std::string &folder, const run_outcome &outcome)
{
    std::string text = outcome_text(outcome);
    const state_saved saved = write_state_file(
        folder, outcome_file_name,
        [](int, void *given) -> state_text { return {std::move(*static_cast<std::string *>(given))}; },
        &text);
    if (saved.saved)
        return std::nullopt;
    return saved.failure;
}
