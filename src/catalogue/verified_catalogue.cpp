/*
 * Decides whether a catalogue's bytes were signed by a trusted key and whether it is recent enough
 * to use. The detached signature is fetched through a temporary file and checked against the
 * loaded keys, and the key that verified it is what a verified_catalogue is built from. That
 * object weighs the catalogue's attributes against the record kept for this key and URL and
 * against a floor shipped beside the key. The accepted serial and date stay in the object until
 * remember saves them, so accepts has to come first. Refusals are logged here, and callers get
 * only a pointer, a flag or an empty result.
 */
#include "catalogue/verified_catalogue.h"

#include "catalogue/file.h"
#include "support/file_read.h"
#include "support/root_controlled.h"
#include "support/unique_fd.h"
#include "support/updater_log.h"
#include "support/url.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define GET_NEW_FW_INFO_LOG(...) UPDATER_LOG_AS("Get_New_Fw_Info", __VA_ARGS__)

namespace {

// The reason completes the logged sentence, so it is a fragment such as "not read".
void log_refused(const char *reason)
{
    GET_NEW_FW_INFO_LOG("error: catalogue signature %s", reason);
}

// The signature file's bytes, at most signature_size_limit plus one, so
// that an oversized one is told apart without being read whole.
std::optional<std::string> read_signature(const catalogue_file &file)
{
    // A fresh open has its own offset and so reads from the first byte. O_NOFOLLOW makes it fail
    // if the last part of the path is a symbolic link.
    unique_fd fd{open(file.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd.valid())
        return std::nullopt;
    return read_at_most(fd.get(), signature_size_limit);
}

} // namespace

void log_skipped_keys(const trusted_key_set &keys)
{
    for (const skipped_key &key : keys.skipped) {
        // The most specific explanation wins: a ready-made detail replaces the general text, and
        // an errno is added to that text only when there is no detail.
        if (!key.detail.empty())
            GET_NEW_FW_INFO_LOG("trusted key %s skipped: %s", key.name.c_str(), key.detail.c_str());
        else if (key.error)
            GET_NEW_FW_INFO_LOG("trusted key %s skipped: %s: %s", key.name.c_str(),
                                key_refusal_text(key.why), std::strerror(key.error));
        else
            GET_NEW_FW_INFO_LOG("trusted key %s skipped: %s", key.name.c_str(),
                                key_refusal_text(key.why));
    }
}

bool any_usable_key(const trusted_key_set &keys)
{
    if (!keys.keys.empty())
        return true;
    // With no key loaded, an untrusted key folder is reported as the cause, since "no usable key"
    // alone would hide why the keys were not taken.
    if (!keys.folder_failure.empty())
        GET_NEW_FW_INFO_LOG("error: catalogue signature not checked: %s not trusted: %s",
                            keys.folder.c_str(), keys.folder_failure.c_str());
    else
        log_refused(signature_failure_text(signature_check::verdict::no_usable_key));
    return false;
}

// Logs and returns an empty result on each failure except an oversized signature, which is left
// for catalogue_signature_good to judge. url must not be null.
fetched_signature fetch_signature(const char *url)
{
    catalogue_file::created made = catalogue_file::create("/tmp/.fw_sig");
    if (!made.file) {
        GET_NEW_FW_INFO_LOG("error: catalogue signature not fetched: no temporary file: %s",
                            std::strerror(made.error));
        return {};
    }
    const std::string sig_url = signature_url(url);
    fetch_result got = fetch_into(sig_url, *made.file, signature_size_limit);
    switch (got.ended) {
    case fetch_result::how::whole:
        break;
    case fetch_result::how::over_limit:
        // too_large is set and no bytes are read back; the verdict later comes from this flag.
        return {true, true};
    case fetch_result::how::not_passed:
        GET_NEW_FW_INFO_LOG("error: URL not passed: %s", masked_url(sig_url).c_str());
        return {};
    case fetch_result::how::answer_status:
    // Not modified brings no signature bytes, so it is handled like any other unusable answer
    // status.
    case fetch_result::how::not_modified:
        GET_NEW_FW_INFO_LOG("error: catalogue signature answer HTTP %d", got.status);
        return {};
    case fetch_result::how::failed:
        GET_NEW_FW_INFO_LOG("error: catalogue signature not fetched: cmd %s", got.command.c_str());
        return {};
    }
    std::optional<std::string> bytes = read_signature(*made.file);
    if (!bytes) {
        log_refused("not read");
        return {};
    }
    return {true, false, std::move(*bytes)};
}

// Returns the key that verified the catalogue, pointing into keys, so the set must outlive the
// result and stay unchanged. On failure it returns null and sets no_retry; on success no_retry is
// not written.
const trusted_key *catalogue_signature_good(const trusted_key_set &keys, int catalogue_fd,
                                            const fetched_signature &signature, bool first_try,
                                            bool &no_retry)
{
    using verdict = signature_check::verdict;
    const signature_check check =
        signature.too_large ? signature_check{verdict::too_large}
                            : verify_file_signature(keys.keys, catalogue_fd, signature.bytes);
    if (check.outcome != verdict::verified) {
        // A first failure such as not_verified leaves no_retry false and logs nothing, so the
        // caller can try again; the same verdict with first_try false sets it and is logged. A
        // missing key or an unreadable catalogue is final at once, because another signature would
        // change neither.
        no_retry = !first_try || check.outcome == verdict::no_usable_key ||
                   check.outcome == verdict::catalogue_unread;
        if (no_retry)
            log_refused(signature_failure_text(check.outcome));
        return nullptr;
    }
    GET_NEW_FW_INFO_LOG("catalogue signature verified by %s", check.key_name.c_str());
    // The check reports only a name, so the key is looked up again; names are file names within
    // one folder and therefore distinct.
    for (const trusted_key &key : keys.keys)
        if (key.name == check.key_name)
            return &key;
    return nullptr;
}

// Hashes the same DER form that state_file_name starts from, but without the URL, so one key has
// one id of 64 hex digits whatever it signs and whatever its file is called.
std::string key_id_of(EVP_PKEY *key)
{
    const std::string der = public_key_der(key);
    return der.empty() ? der : hex_sha256(der);
}

const trusted_key *usable_key_of_id(const trusted_key_set &keys, std::string_view id)
{
    // Each key is encoded and hashed anew for the comparison. If one key is installed under two
    // names, the first in the set's order is returned.
    for (const trusted_key &key : keys.keys)
        if (key_id_of(key.key.get()) == id)
            return &key;
    return nullptr;
}

// ---------------------------------------------------- a verified catalogue

namespace {

// A floor is a serial and at most a line end: a few bytes.
constexpr std::size_t floor_file_limit = 64;

// The name of the floor shipped beside a key's file: publisher.pem ->
// publisher.serial.
std::string floor_name_of(const std::string &key_file)
{
    // The name must end in ".pem", as the names load_trusted_keys takes do: a shorter one would
    // make the subtraction wrap.
    const std::string_view pem = ".pem";
    return key_file.substr(0, key_file.size() - pem.size()) + ".serial";
}

// The floor shipped as name in the key folder: absent when there is no
// such file; one that root does not control is logged and skipped, and one
// that cannot be read or holds no serial is logged; both count as absent,
// so that a broken floor never refuses every catalogue and another user's
// never decides.
std::optional<std::uint64_t> shipped_floor(const std::string &folder, const std::string &name)
{
    const std::string path = folder + "/" + name;
    controlled_entry dir = open_controlled_folder(folder);
    controlled_entry file;
    if (dir.fd.valid())
        file = open_controlled_file(dir.fd.get(), name);
    else
        file.failure = dir.failure; // the key folder changed since its keys were read
    // Tested before the failure, so that an absent floor, the ordinary case, logs nothing.
    if (file.missing || dir.missing)
        return std::nullopt;
    // A file that is there but could not be opened passes this test, reaches the parse without
    // text and is logged as unreadable instead of skipped.
    if (file.failure.failed() && file.failure.why != control_problem::not_opened) {
        GET_NEW_FW_INFO_LOG("catalogue serial floor %s skipped: %s", path.c_str(),
                            control_failure_text(file.failure).c_str());
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (file.fd.valid())
        text = read_at_most(file.fd.get(), floor_file_limit);
    // One line end is dropped, so "42\n" is parsed as "42".
    if (text && !text->empty() && text->back() == '\n')
        text->pop_back();
    std::optional<std::uint64_t> floor = text ? parse_serial(*text) : std::nullopt;
    if (!floor)
        GET_NEW_FW_INFO_LOG("error: catalogue serial floor %s unreadable", path.c_str());
    return floor;
}

// The pointer belongs to text and is good only while text lives unchanged.
const char *or_none(const std::optional<std::string> &text)
{
    return text ? text->c_str() : "none";
}

} // namespace

// The state name is fixed here from the key and URL, so accepts and remember use the same record.
// It is empty when the key cannot be encoded.
verified_catalogue::verified_catalogue(const trusted_key_set &keys, const trusted_key &key,
                                       const char *url)
    : key_folder_(keys.folder),
      floor_name_(floor_name_of(key.name)),
      state_name_(state_file_name(key.key.get(), url)),
      url_(url)
{
}

bool verified_catalogue::accepts(const catalogue_attributes &published)
{
    using problem = freshness_verdict::problem;
    // Cleared first, so that a refusal after an earlier acceptance leaves remember nothing to
    // save.
    accepted_.reset();
    GET_NEW_FW_INFO_LOG("catalogue serial %s, date %s, expires %s", or_none(published.serial),
                        or_none(published.date), or_none(published.expires));

    catalogue_seen seen;
    if (!state_name_.empty()) {
        const std::string state_path = std::string(catalogue_state_folder) + "/" + state_name_;
        const state_read stored = read_state(catalogue_state_folder, state_name_);
        // Without a state root controls, an older catalogue cannot be told
        // from a current one.
        if (!stored.folder_not_trusted.empty()) {
            GET_NEW_FW_INFO_LOG("error: catalogue state folder %s not trusted: %s",
                                catalogue_state_folder, stored.folder_not_trusted.c_str());
            return false;
        }
        // Unlike an untrusted folder, an untrusted or unreadable state file does not refuse the
        // catalogue: it supplies no record, and the shipped floor still applies.
        if (!stored.file_not_trusted.empty())
            GET_NEW_FW_INFO_LOG("error: catalogue state %s not trusted: %s", state_path.c_str(),
                                stored.file_not_trusted.c_str());
        if (stored.unreadable)
            GET_NEW_FW_INFO_LOG("error: catalogue state %s unreadable", state_path.c_str());
        if (stored.record) {
            seen.floor = stored.record->serial;
            seen.latest_date = stored.record->date;
        }
    }
    if (std::optional<std::uint64_t> shipped = shipped_floor(key_folder_, floor_name_))
        seen.floor = std::max(seen.floor.value_or(0), *shipped);

    const freshness_verdict verdict =
        check_freshness(published, seen, url_, std::chrono::system_clock::now());
    // Only a notice: verdict.why alone decides below.
    if (verdict.clock_behind)
        GET_NEW_FW_INFO_LOG("clock behind catalogue date %s, expiry not checked",
                            utc_date_text(*verdict.clock_behind).c_str());
    switch (verdict.why) {
    case problem::none:
        accepted_ = catalogue_record{verdict.published_serial, verdict.published_date};
        return true;
    case problem::malformed:
        GET_NEW_FW_INFO_LOG("error: catalogue %s is malformed", verdict.attribute);
        break;
    case problem::older:
        GET_NEW_FW_INFO_LOG("error: catalogue serial %llu older than %llu",
                            static_cast<unsigned long long>(verdict.serial),
                            static_cast<unsigned long long>(verdict.floor));
        break;
    case problem::serial_missing:
        GET_NEW_FW_INFO_LOG("error: catalogue serial missing");
        break;
    case problem::expired:
        GET_NEW_FW_INFO_LOG("error: catalogue expired on %s",
                            utc_date_text(verdict.expires).c_str());
        break;
    case problem::misnamed:
        // Relies on published.name being set whenever the verdict is misnamed.
        GET_NEW_FW_INFO_LOG("error: catalogue named %s fetched as %s", published.name->c_str(),
                            verdict.fetched_as.c_str());
        break;
    }
    return false;
}

// Does nothing unless the last accepts returned true. save_state merges with what is on disk, so a
// higher serial saved meanwhile by another run survives. A failed save is only logged, and later
// runs then compare against the older record.
void verified_catalogue::remember() const
{
    if (!accepted_)
        return;
    if (state_name_.empty()) {
        GET_NEW_FW_INFO_LOG("error: catalogue state not saved: %s", "key not encoded");
        return;
    }
    const state_saved saved = save_state(catalogue_state_folder, state_name_, *accepted_);
    if (!saved.saved)
        GET_NEW_FW_INFO_LOG("error: catalogue state not saved: %s", saved.failure.c_str());
}
