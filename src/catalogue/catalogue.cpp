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
    const kept_lookup kept = read_kept_entry(catalogue_state_folder, name, entry);
    if (kept.got == kept_read::not_trusted)
        GET_NEW_FW_INFO_LOG("error: kept catalogue entry %s not used: %s", name.c_str(),
                            kept.not_trusted.c_str());
    if (kept.got == kept_read::unreadable)
        GET_NEW_FW_INFO_LOG("error: kept catalogue entry %s unreadable", name.c_str());
    return kept.got == kept_read::read;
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
// verified them, when one did; the root's attributes as published go into
// published.
catalogue_verdict walk(const fetched_catalogue &fetched, const char *url, const char *category,
                       firm_info &info, verified_catalogue *verified,
                       catalogue_attributes &published)
{
    root_check check_root;
    if (verified)
        check_root = [verified, &published](const xmlNode &root) {
            published = root_attributes(root);
            return verified->accepts(published);
        };
    // A descriptor that cannot be rewound reads as no document.
    auto open_reader = [&] {
        int fd = fetched.fd.get();
        return catalogue_reader{lseek(fd, 0, SEEK_SET) == 0 ? fd : -1,
                                fetched.file.path().c_str()};
    };
    return read_catalogue(open_reader, url, category, info, fetched.size, check_root);
}

catalogue_outcome outcome_of(catalogue_verdict verdict, const fetched_catalogue &fetched)
{
    switch (verdict) {
    case catalogue_verdict::found:
        return catalogue_outcome::found;
    case catalogue_verdict::no_entry:
        return catalogue_outcome::no_entry;
    case catalogue_verdict::failed:
        break;
    case catalogue_verdict::not_well_formed:
        GET_NEW_FW_INFO_LOG("error: xmlReadFd [%s] tmp file open fail.",
                            fetched.file.path().c_str());
        break;
    }
    return catalogue_outcome::failed;
}

// Without a trusted key the request carries the kept answer's validators,
// and a 304 stands for the catalogue that was kept.
catalogue_outcome load_unsigned(const char *url, const char *category, firm_info &info,
                                const std::string &kept_name)
{
    kept_entry kept;
    const bool have_kept =
        read_kept(kept_name, kept) && !kept.signature_digest && kept.validators.any();
    std::optional<fetched_catalogue> fetched = fetch(url, have_kept ? &kept.validators : nullptr);
    if (!fetched)
        return catalogue_outcome::failed;
    if (fetched->not_modified) {
        GET_NEW_FW_INFO_LOG("catalogue not modified, kept entry of %s used",
                            utc_date_text(kept.kept_at).c_str());
        apply_kept_entry(kept, category, info);
        return outcome_of(kept);
    }
    catalogue_attributes published;
    const catalogue_verdict verdict = walk(*fetched, url, category, info, nullptr, published);
    const catalogue_outcome outcome = outcome_of(verdict, *fetched);
    if (outcome != catalogue_outcome::failed && fetched->validators.any()) {
        // The entry read before (or what of it was read) is replaced whole.
        keep_fields(info, outcome == catalogue_outcome::found, kept);
        kept.validators = std::move(fetched->validators);
        keep(kept_name, kept);
    }
    return outcome;
}

// Under a trusted key the signature comes first: when it is the one kept,
// and the key that verified it is still trusted, the kept catalogue stands
// for the fetched one, its attributes judged afresh. Otherwise the
// catalogue is fetched and checked with it. A signature that does not
// verify may be either half of a pair the publisher was replacing between
// the two requests: the pair is fetched once more before it is refused.
catalogue_outcome load_signed(const char *url, const char *category, firm_info &info,
                              const trusted_key_set &trusted, const std::string &kept_name)
{
    if (!any_usable_key(trusted))
        return catalogue_outcome::failed;
    kept_entry kept;
    const bool have_kept = read_kept(kept_name, kept) && kept.signature_digest && kept.key_id;
    std::optional<fetched_catalogue> fetched;
    fetched_signature signature;
    const trusted_key *key = nullptr;
    for (int round = 0;; ++round) {
        signature = fetch_signature(url);
        if (!signature.fetched)
            return catalogue_outcome::failed;
        const trusted_key *kept_key =
            round == 0 && have_kept && hex_sha256(signature.bytes) == *kept.signature_digest
                ? usable_key_of_id(trusted, *kept.key_id)
                : nullptr;
        if (kept_key) {
            GET_NEW_FW_INFO_LOG("catalogue signature unchanged, kept entry of %s used",
                                utc_date_text(kept.kept_at).c_str());
            verified_catalogue verified{trusted, *kept_key, url};
            if (!verified.accepts(kept.root))
                return catalogue_outcome::failed;
            info.signed_catalogue = true;
            verified.remember();
            apply_kept_entry(kept, category, info);
            return outcome_of(kept);
        }
        fetched.reset(); // the first round's file goes before the second's is made
        std::optional<fetched_catalogue> got = fetch(url, nullptr);
        if (!got)
            return catalogue_outcome::failed;
        fetched.emplace(std::move(*got));
        bool no_retry = false;
        key = catalogue_signature_good(trusted, fetched->fd.get(), signature, round == 0,
                                       no_retry);
        if (key)
            break;
        if (no_retry)
            return catalogue_outcome::failed;
        GET_NEW_FW_INFO_LOG("catalogue signature fetched again");
    }
    // The signature covers the bytes that are read next, through this very
    // descriptor; its key's floor and dates are checked at the root.
    info.signed_catalogue = true;
    verified_catalogue verified{trusted, *key, url};
    catalogue_attributes published;
    const catalogue_verdict verdict = walk(*fetched, url, category, info, &verified, published);
    const catalogue_outcome outcome = outcome_of(verdict, *fetched);
    if (outcome == catalogue_outcome::failed)
        return outcome;
    // Read to its end and well-formed, whether or not it lists this model:
    // what it says of its key's serial and date holds from now on, and
    // what the run took from it is kept with the signature.
    verified.remember();
    keep_fields(info, outcome == catalogue_outcome::found, kept);
    kept.validators = {};
    kept.signature_digest = hex_sha256(signature.bytes);
    kept.key_id = key_id_of(key->key.get());
    kept.root = std::move(published);
    keep(kept_name, kept);
    return outcome;
}

} // namespace

catalogue_outcome load_catalogue(const char *url, const char *category, firm_info &info)
{
    const trusted_key_set trusted = load_trusted_keys(trusted_keys_folder);
    log_skipped_keys(trusted);
    const std::string kept_name =
        kept_entry_name(url, text_or_empty(info.model), text_or_empty(info.display_model));
    return trusted.any() ? load_signed(url, category, info, trusted, kept_name)
                         : load_unsigned(url, category, info, kept_name);
}
