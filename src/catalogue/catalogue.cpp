#include "catalogue/catalogue.h"

#include "catalogue/file.h"
#include "catalogue/freshness.h"
#include "catalogue/kept_entry.h"
#include "catalogue/state.h"
#include "catalogue/verified_catalogue.h"
#include "catalogue/walk.h"
#include "support/unique_fd.h"
#include "support/updater_log.h"
#include "support/url.h"

#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#define GET_NEW_FW_INFO_LOG(...) UPDATER_LOG_AS("Get_New_Fw_Info", __VA_ARGS__)

namespace {

// The catalogue in its temporary file, open for reading, and the
// validators its answer carried; or, to a request that carried validators,
// an answer that it has not changed.
struct fetched_catalogue {
    catalogue_file file;
    unique_fd fd;
    std::size_t size;
    answer_validators validators;
    bool not_modified = false;
};

std::optional<fetched_catalogue> fetch(const char *url, const answer_validators *send)
{
    catalogue_file::created made = catalogue_file::create();
    if (!made.file) {
        GET_NEW_FW_INFO_LOG("error: tmp file for %s create fail.", masked_url(url).c_str());
        return std::nullopt;
    }
    fetch_result got = fetch_catalogue(url, *made.file, send);
    if (got.ended == fetch_result::how::not_modified)
        return fetched_catalogue{std::move(*made.file), unique_fd{}, 0, {}, true};
    if (got.ended != fetch_result::how::whole)
        return std::nullopt;
    const std::string &path = made.file->path();
    unique_fd fd{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) != 0) {
        GET_NEW_FW_INFO_LOG("error: download url [%s] tmp file open fail.",
                            masked_url(url).c_str());
        return std::nullopt;
    }
    GET_NEW_FW_INFO_LOG("download %s to %s success", masked_url(url).c_str(), path.c_str());
    return fetched_catalogue{std::move(*made.file), std::move(fd),
                             static_cast<std::size_t>(status.st_size), std::move(got.validators)};
}

// Reads the kept entry for this catalogue URL, model and display model
// into entry: true when there is one. One that cannot be used is logged
// and counts as absent (entry may then hold a part of it).
bool read_kept(const std::string &name, kept_entry &entry)
{
    const kept_read got = read_kept_entry(catalogue_state_folder, name, entry);
    if (got == kept_read::unreadable)
        GET_NEW_FW_INFO_LOG("error: kept catalogue entry %s unreadable", name.c_str());
    return got == kept_read::read;
}

void keep(const std::string &name, kept_entry &entry)
{
    entry.kept_at = time(nullptr);
    const std::string failure = save_kept_entry(catalogue_state_folder, name, entry);
    if (!failure.empty())
        GET_NEW_FW_INFO_LOG("error: kept catalogue entry not saved: %s", failure.c_str());
}

catalogue_outcome outcome_of(const kept_entry &entry)
{
    return entry.found ? catalogue_outcome::found : catalogue_outcome::no_entry;
}

// The walk over the fetched bytes, its root checked against the key that
// verified them, when one did.
catalogue_verdict walk(const fetched_catalogue &fetched, const char *url, const char *category,
                       firm_info &info, std::optional<verified_catalogue> &verified)
{
    root_check check_root;
    if (verified)
        check_root = [&verified](const xmlNode &root) { return verified->accepts(root); };
    // A descriptor that cannot be rewound reads as no document.
    auto open_reader = [&] {
        int fd = fetched.fd.get();
        return catalogue_reader{lseek(fd, 0, SEEK_SET) == 0 ? fd : -1,
                                fetched.file.path().c_str()};
    };
    return read_catalogue(open_reader, url, category, info, fetched.size, check_root);
}

} // namespace

catalogue_outcome load_catalogue(const char *url, const char *category, firm_info &info)
{
    const trusted_key_set trusted = load_trusted_keys(trusted_keys_folder);
    log_skipped_keys(trusted);

    // Without a trusted key the request carries the kept answer's
    // validators, and a 304 stands for the catalogue that was kept.
    const std::string kept_name =
        kept_entry_name(url, text_or_empty(info.model), text_or_empty(info.display_model));
    kept_entry kept;
    const bool have_kept = !trusted.any() && read_kept(kept_name, kept);
    std::optional<fetched_catalogue> fetched = fetch(url, have_kept ? &kept.validators : nullptr);
    if (!fetched)
        return catalogue_outcome::failed;
    if (fetched->not_modified) {
        GET_NEW_FW_INFO_LOG("catalogue not modified, kept entry of %s used",
                            utc_date_text(kept.kept_at).c_str());
        apply_kept_entry(kept, category, info);
        return outcome_of(kept);
    }
    // The signature covers the bytes that are read next, through this very
    // descriptor; its key's floor and dates are checked at the root.
    std::optional<verified_catalogue> verified;
    if (trusted.any()) {
        const trusted_key *key = catalogue_signature_good(url, fetched->fd.get(), trusted);
        if (!key)
            return catalogue_outcome::failed;
        info.signed_catalogue = true;
        verified.emplace(trusted, *key, url);
    }

    const catalogue_verdict verdict = walk(*fetched, url, category, info, verified);
    // Read to its end and well-formed, whether or not it lists this model:
    // what it says of its key's serial and date holds from now on.
    if (verified && (verdict == catalogue_verdict::found || verdict == catalogue_verdict::no_entry))
        verified->remember();
    if (!trusted.any() && fetched->validators.any() &&
        (verdict == catalogue_verdict::found || verdict == catalogue_verdict::no_entry)) {
        // The entry read before (or what of it was read) is replaced whole.
        keep_fields(info, verdict == catalogue_verdict::found, kept);
        kept.validators = std::move(fetched->validators);
        keep(kept_name, kept);
    }
    switch (verdict) {
    case catalogue_verdict::found:
        return catalogue_outcome::found;
    case catalogue_verdict::no_entry:
        return catalogue_outcome::no_entry;
    case catalogue_verdict::failed:
        break;
    case catalogue_verdict::not_well_formed:
        GET_NEW_FW_INFO_LOG("error: xmlReadFd [%s] tmp file open fail.",
                            fetched->file.path().c_str());
        break;
    }
    return catalogue_outcome::failed;
}
