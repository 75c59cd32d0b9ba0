#include "catalogue/state.h"

#include "support/c_owners.h"
#include "support/file_read.h"
#include "support/root_controlled.h"
#include "support/termination.h"
#include "support/unique_fd.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace {

// A record is two short lines; anything longer is not one.
constexpr std::size_t state_file_limit = 256;
// A run holds the lock for one small write: waiting longer than this means
// something is wrong with the other holder, and this run's record is not
// worth hanging for.
constexpr int lock_attempts = 500;
constexpr std::chrono::milliseconds lock_pause{10};

std::string failure(const std::string &path, int error)
{
    return path + ": " + std::strerror(error);
}

// The same for the file name of folder.
std::string failure(const std::string &folder, const std::string &name, int error)
{
    std::string path = folder;
    path += '/';
    path += name;
    return failure(path, error);
}

// The record in the file name of the folder dir: absent when there is no
// such file, not trusted when root does not control it, unreadable when it
// is there and holds no record.
state_read read_state_at(int dir, const std::string &name)
{
    controlled_entry opened = open_controlled_file(dir, name);
    if (opened.missing)
        return {};
    if (opened.failure.failed()) {
        if (opened.failure.why == control_problem::not_opened)
            return {std::nullopt, true};
        return {std::nullopt, false, control_failure_text(opened.failure)};
    }
    std::optional<std::string> text = read_at_most(opened.fd.get(), state_file_limit);
    if (!text || text->size() > state_file_limit)
        return {std::nullopt, true};
    std::optional<catalogue_record> record = parse_record(*text);
    return {record, !record};
}

bool write_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool lock_folder(int dir)
{
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        if (flock(dir, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        std::this_thread::sleep_for(lock_pause);
    }
    errno = EWOULDBLOCK;
    return false;
}

// Writes text as the file name in the folder dir (whose path is folder):
// a new file beside it, flushed, renamed over it, and the folder flushed,
// so that after a power cut the name holds the old record or the new one.
std::optional<std::string> replace_file(int dir, const std::string &folder,
                                        const std::string &name, const std::string &text)
{
    // A terminating signal waits until the new file has its name or is
    // gone: none is left behind in the folder.
    termination_block held;
    const std::string temporary = name + ".new";
    unique_fd fd{openat(dir, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!fd.valid() && errno == EEXIST) {
        // Left by a run that lost power before its rename: only a run that
        // holds the lock writes it.
        if (unlinkat(dir, temporary.c_str(), 0) != 0)
            return failure(folder, temporary, errno);
        fd = unique_fd{openat(dir, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    }
    if (!fd.valid())
        return failure(folder, temporary, errno);
    int error = 0;
    if (!write_all(fd.get(), text) || fsync(fd.get()) != 0)
        error = errno;
    // The file was flushed; a close that fails now loses nothing.
    else if (close(fd.release()) != 0 && errno != EINTR)
        error = errno;
    else if (renameat(dir, temporary.c_str(), dir, name.c_str()) != 0)
        error = errno;
    if (error) {
        // Gone with the failed write; nothing more to do if it cannot be.
        (void)unlinkat(dir, temporary.c_str(), 0);
        return failure(folder, temporary, error);
    }
    if (fsync(dir) != 0)
        return failure(folder, errno);
    return std::nullopt;
}

} // namespace

catalogue_record merged(const catalogue_record &a, const catalogue_record &b)
{
    catalogue_record out = a;
    if (b.serial && (!out.serial || *b.serial > *out.serial))
        out.serial = b.serial;
    if (b.date && (!out.date || *b.date > *out.date))
        out.date = b.date;
    return out;
}

std::string record_text(const catalogue_record &record)
{
    return "serial " + (record.serial ? std::to_string(*record.serial) : std::string{"none"}) +
           "\ndate " + (record.date ? utc_date_text(*record.date) : std::string{"none"}) + "\n";
}

std::optional<catalogue_record> parse_record(std::string_view text)
{
    // Both lines, each whole: a file cut short anywhere reads as no record.
    auto line = [&text](std::string_view key) -> std::optional<std::string_view> {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos || text.substr(0, key.size()) != key)
            return std::nullopt;
        std::string_view value = text.substr(key.size(), end - key.size());
        text.remove_prefix(end + 1);
        return value;
    };
    std::optional<std::string_view> serial = line("serial ");
    std::optional<std::string_view> date = serial ? line("date ") : std::nullopt;
    if (!date || !text.empty())
        return std::nullopt;
    catalogue_record record;
    if (*serial != "none" && !(record.serial = parse_serial(*serial)))
        return std::nullopt;
    if (*date != "none" && !(record.date = parse_utc_date(*date)))
        return std::nullopt;
    return record;
}

std::string_view state_url_part(std::string_view url)
{
    return url.substr(0, std::min(url.find('?'), url.find('#')));
}

std::string public_key_der(EVP_PKEY *key)
{
    unsigned char *bytes = nullptr;
    const int length = i2d_PUBKEY(key, &bytes);
    const crypto_bytes der{bytes};
    if (length <= 0)
        return {};
    return std::string(reinterpret_cast<const char *>(der.get()), static_cast<std::size_t>(length));
}

std::string state_file_name(EVP_PKEY *key, std::string_view url)
{
    // The key's DER bytes, a 0 byte, the URL's part: DER says its own
    // length, so no two keys and URLs give the same bytes.
    std::string named = public_key_der(key);
    if (named.empty())
        return {};
    named += '\0';
    named += state_url_part(url);
    return hex_sha256(named) + ".state";
}

std::string hex_sha256(std::string_view bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(2 * SHA256_DIGEST_LENGTH, '0');
    for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xf];
    }
    return out;
}

state_read read_state(const std::string &folder, const std::string &name)
{
    controlled_entry dir = open_controlled_folder(folder);
    if (dir.missing)
        return {};
    if (dir.failure.failed()) {
        state_read out;
        out.folder_not_trusted = control_failure_text(dir.failure);
        return out;
    }
    return read_state_at(dir.fd.get(), name);
}

state_saved write_state_file(const std::string &folder, const std::string &name,
                             state_text (*compose)(int dir, void *context), void *context)
{
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {false, failure(folder, errno)};
    controlled_entry dir = open_controlled_folder(folder);
    if (dir.failure.failed())
        return {false, folder + " not trusted: " + control_failure_text(dir.failure)};
    if (!dir.fd.valid())
        return {false, failure(folder, ENOENT)};
    // Unlocked when the descriptor is closed.
    if (!lock_folder(dir.fd.get()))
        return {false, failure(folder, errno)};
    const state_text composed = compose(dir.fd.get(), context);
    if (!composed.failure.empty())
        return {false, composed.failure};
    if (!composed.text)
        return {true, {}};
    if (std::optional<std::string> failed =
            replace_file(dir.fd.get(), folder, name, *composed.text))
        return {false, *failed};
    return {true, {}};
}

state_saved save_state(const std::string &folder, const std::string &name,
                       const catalogue_record &record)
{
    struct raising {
        const std::string &name;
        const catalogue_record &record;
    } context{name, record};
    return write_state_file(folder, name, [](int dir, void *given) -> state_text {
        const raising &c = *static_cast<const raising *>(given);
        const std::string &name = c.name;
        const catalogue_record &record = c.record;
        // An unreadable file, or one that root does not control, counts as
        // none: it is replaced.
        const state_read stored = read_state_at(dir, name);
        const catalogue_record raised =
            merged(stored.record.value_or(catalogue_record{}), record);
        const bool replace =
            !stored.record && (stored.unreadable || !stored.file_not_trusted.empty());
        if (stored.record ? *stored.record == raised : !replace && raised == catalogue_record{})
            return {};
        return {record_text(raised)};
    }, &context);
}
