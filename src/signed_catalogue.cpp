/*
 * Decides whether a fetched catalogue has a signature that one of the usable keys verifies. The
 * steps run in a fixed order: a temporary file is made, the signature is fetched into it, its
 * bytes are read back and then checked against the open catalogue descriptor. The first step that
 * fails logs its reason and returns false, so true comes only from a verified outcome.
 */
#include "signed_catalogue.h"

#include "catalogue_file.h"
#include "file_read.h"
#include "unique_fd.h"
#include "updater_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define GET_NEW_FW_INFO_LOG(...) UPDATER_LOG_AS("Get_New_Fw_Info", __VA_ARGS__)

namespace {

void log_refused(const char *reason)
{
    GET_NEW_FW_INFO_LOG("error: catalogue signature %s", reason);
}

// The signature file's bytes, at most signature_size_limit plus one, so
// that an oversized one is told apart without being read whole.
std::optional<std::string> read_signature(const catalogue_file &file)
{
    // Opened anew by path, so reading starts at the first byte whatever offset another descriptor
    // stands at; O_NOFOLLOW refuses a symbolic link at that name.
    unique_fd fd{open(file.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd.valid())
        return std::nullopt;
    return read_at_most(fd.get(), signature_size_limit);
}

} // namespace

void log_skipped_keys(const trusted_key_set &keys)
{
    for (const skipped_key &key : keys.skipped) {
        // A zero error means there is no errno to explain, so strerror is left out.
        if (key.error)
            GET_NEW_FW_INFO_LOG("trusted key %s skipped: %s: %s", key.name.c_str(),
                                key_refusal_text(key.why), std::strerror(key.error));
        else
            GET_NEW_FW_INFO_LOG("trusted key %s skipped: %s", key.name.c_str(),
                                key_refusal_text(key.why));
    }
}

bool catalogue_signature_good(const char *url, int catalogue_fd, const trusted_key_set &keys)
{
    // Without a key nothing could verify, so this ends before anything is fetched.
    if (keys.keys.empty()) {
        log_refused(signature_failure_text(signature_check::verdict::no_usable_key));
        return false;
    }
    catalogue_file::created made = catalogue_file::create("/tmp/.fw_sig");
    if (!made.file) {
        GET_NEW_FW_INFO_LOG("error: catalogue signature not fetched: no temporary file: %s",
                            std::strerror(made.error));
        return false;
    }
    if (std::optional<std::string> failed = fetch_into(signature_url(url), *made.file)) {
        GET_NEW_FW_INFO_LOG("error: catalogue signature not fetched: cmd %s", failed->c_str());
        return false;
    }
    std::optional<std::string> signature = read_signature(*made.file);
    // An empty signature file still counts as read and goes on to the verifier.
    if (!signature) {
        log_refused("not read");
        return false;
    }
    signature_check check = verify_file_signature(keys.keys, catalogue_fd, *signature);
    if (check.outcome != signature_check::verdict::verified) {
        log_refused(signature_failure_text(check.outcome));
        return false;
    }
    GET_NEW_FW_INFO_LOG("catalogue signature verified by %s", check.key_name.c_str());
    return true;
}
