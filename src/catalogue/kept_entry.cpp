/*
 * Turns a kept_entry into a text that ends in a digest of itself, and back. Saving builds the text
 * first, then hands write_state_file a callback that makes room in the folder before giving the
 * text up. Reading judges the folder, then the file, and the parser checks the digest before it
 * looks at a field. Writer and parser share the key table that slots_of builds, so both follow a
 * change to it. keep_fields fills an entry from a walk's record and apply_kept_entry goes the
 * other way; neither touches the validators or kept_at.
 */
#include "catalogue/kept_entry.h"

#include "catalogue/state.h"
#include "catalogue/walk.h"
#include "support/c_owners.h"
#include "support/file_read.h"
#include "support/positive_decimal.h"
#include "support/root_controlled.h"
#include "support/unique_fd.h"
#include "support/updater_log.h"
#include "support/url.h"

#include <openssl/sha.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#define GET_NEW_FW_INFO_LOG(...) UPDATER_LOG_AS("Get_New_Fw_Info", __VA_ARGS__)

namespace {

constexpr std::string_view kept_suffix = ".kept";
// The version is part of the line, so a text written under a different CNF_VERSION is refused by
// the parser even when its digest is right.
constexpr std::string_view first_line = "check_new_firmware kept entry " CNF_VERSION "\n";
constexpr std::string_view digest_key = "digest ";

// Every text an entry may hold, by the key it is written under: the
// servers, the download URLs, the firmware fields by their element names
// (firmware_fields), then these.
constexpr const char *list_keys[] = {"server0", "server1", "server2", "url0", "url1", "url2"};
constexpr const char *entry_keys[] = {"etag", "last_modified", "signature_digest", "key_id",
                                      "serial", "date", "expires", "name"};
constexpr std::size_t firmware_count = std::size(firmware_fields);
constexpr std::size_t text_count = std::size(list_keys) + firmware_count + std::size(entry_keys);

// Ties a key to the optional it stands for inside one kept_entry. The pointer leads into that
// entry, so a slot must not outlive it.
struct text_slot {
    const char *key;
    std::optional<std::string> *field;
};
using text_slots = text_slot[text_count];

// Fills the table in the order the texts are written. With list_length at 3, the servers take
// slots 0 to 2, the URLs 3 to 5, the firmware fields start at 6 and the entry_keys come last. The
// key arrays and these loops must grow together, since text_count is worked out from the arrays
// alone.
void slots_of(kept_entry &e, text_slots &out)
{
    std::size_t i = 0;
    for (int index = 0; index < list_length; ++index)
        out[i++] = {list_keys[index], &e.fields.download_server[index]};
    for (int index = 0; index < list_length; ++index)
        out[i++] = {list_keys[list_length + index], &e.fields.download_url[index]};
    for (const firmware_field &field : firmware_fields)
        out[i++] = {field.element, &(e.fields.*field.field)};
    // Paired with entry_keys by index only, so both must keep the same order; a swap on one side
    // would file a text under another's key.
    std::optional<std::string> *const others[] = {
        &e.validators.etag, &e.validators.last_modified, &e.signature_digest, &e.key_id,
        &e.root.serial, &e.root.date, &e.root.expires, &e.root.name,
    };
    for (std::size_t index = 0; index < std::size(others); ++index)
        out[i++] = {entry_keys[index], others[index]};
}

// One line up to its LF, taken off text; nothing when there is no LF.
std::optional<std::string_view> take_line(std::string_view &text)
{
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
}

// A count that may be 0, as the entry writes one.
std::optional<std::uint64_t> count(std::string_view text)
{
    // An empty value is written with length 0 and a negative kept_at as 0, so 0 has to be
    // readable.
    return text == "0" ? std::optional<std::uint64_t>{0} : parse_positive_decimal(text);
}

bool is_kept_name(std::string_view name)
{
    return name.size() > kept_suffix.size() &&
           name.substr(name.size() - kept_suffix.size()) == kept_suffix;
}

// Orders by modification time, seconds before nanoseconds. Equal times fall back to the name, so
// the choice does not depend on the order in which readdir lists the files.
bool older(const struct timespec &a, std::string_view a_name, const struct timespec &b,
           std::string_view b_name)
{
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec;
    if (a.tv_nsec != b.tv_nsec)
        return a.tv_nsec < b.tv_nsec;
    return a_name < b_name;
}

// Removes the oldest kept entries of the locked folder dir but name, so
// that with name there are at most kept_entry_limit: each pass counts the
// others and removes the oldest of them. The folder holds the program's
// own few files: the bounds are generous.
void make_room(int dir, const std::string &name)
{
    // Opened anew through "." so that the listing has a read position of its own and dir stays
    // open for fstatat and unlinkat. If the folder cannot be listed, nothing is removed and the
    // save still goes on.
    unique_fd listing{openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    dir_owner folder{listing.valid() ? fdopendir(listing.get()) : nullptr};
    if (!folder)
        return;
    (void)listing.release(); // closedir closes it
    for (int pass = 0; pass < 4096; ++pass) {
        rewinddir(folder.get());
        std::size_t others = 0;
        std::string oldest;
        struct timespec oldest_time {};
        for (int seen = 0; seen < 4096; ++seen) {
            const dirent *item = readdir(folder.get());
            if (!item)
                break;
            const std::string_view entry_name = item->d_name;
            // The entry about to be written is not counted: it takes one place whether or not it
            // exists already, and it must not be chosen for removal.
            if (!is_kept_name(entry_name) || entry_name == name)
                continue;
            // A symbolic link is judged by its own time, in keeping with unlinkat, which removes
            // the link and not its target.
            struct stat status {};
            if (fstatat(dir, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            // The first candidate is taken without comparing, because the zeroed oldest_time would
            // look older than any real file. The name is copied, as the next readdir may overwrite
            // item.
            if (others++ == 0 || older(status.st_mtim, entry_name, oldest_time, oldest)) {
                oldest = entry_name;
                oldest_time = status.st_mtim;
            }
        }
        // With a limit of 8, eight others mean one removal and another pass, which then finds
        // seven and stops, leaving the eighth place for name. A failed removal ends the work too,
        // or the same file would be picked again.
        if (others < kept_entry_limit || unlinkat(dir, oldest.c_str(), 0) != 0)
            return;
    }
}

void append_decimal(std::string &text, long long value)
{
    // The longest long long takes 20 characters with its sign, so 24 leave room for the closing 0
    // byte.
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%lld", value);
    text.append(digits, static_cast<std::size_t>(length));
}

} // namespace

std::string kept_entry_name(std::string_view url, std::string_view model,
                            std::string_view display_model)
{
    // The 0 bytes keep the parts apart: without them, model "AB" with display model "C" would get
    // the same name as "A" with "BC".
    std::string named{url};
    named += '\0';
    named += model;
    named += '\0';
    named += display_model;
    std::string out = hex_sha256(named);
    out += kept_suffix;
    return out;
}

std::string kept_entry_text(const kept_entry &entry)
{
    std::string text{first_line};
    text += "kept ";
    append_decimal(text, entry.kept_at < 0 ? 0 : entry.kept_at);
    text += entry.found ? "\noutcome found\n" : "\noutcome none\n";
    text_slots slots;
    // Only read here.
    slots_of(const_cast<kept_entry &>(entry), slots);
    for (const text_slot &slot : slots) {
        const std::optional<std::string> &value = *slot.field;
        // An absent text is left out, while an empty one is written with length 0, so the two stay
        // distinct when read back.
        if (!value)
            continue;
        text += slot.key;
        text += ' ';
        // The length lets a value hold any bytes, line feeds included. An etag of four bytes gives
        // "etag 4", a line feed, the four bytes and a line feed.
        append_decimal(text, static_cast<long long>(value->size()));
        text += '\n';
        text += *value;
        text += '\n';
    }
    const std::string digest = hex_sha256(text);
    text += digest_key;
    text += digest;
    text += '\n';
    return text;
}

bool parse_kept_entry(std::string_view text, kept_entry &entry)
{
    // The digest covers everything before its line, which ends the file.
    const std::size_t digest_at = text.rfind("\ndigest ");
    // The search runs from the end because a value may itself contain such a line; the digits of
    // the real digest cannot.
    if (digest_at == std::string_view::npos)
        return false;
    // Keeps the line feed before "digest ", since kept_entry_text had already added it when it
    // took the digest.
    const std::string_view covered = text.substr(0, digest_at + 1);
    const std::string_view given = text.substr(digest_at + 1 + digest_key.size());
    // Exactly 64 hex digits and a line feed, 65 bytes, so anything appended after the digest line
    // is refused.
    if (given.size() != 2 * SHA256_DIGEST_LENGTH + 1 || given.back() != '\n' ||
        given.substr(0, 2 * SHA256_DIGEST_LENGTH) != hex_sha256(covered))
        return false;
    text_slots slots;
    // The entry's texts should be empty on the call: a field that is already set counts as a
    // duplicate below.
    slots_of(entry, slots);
    std::string_view rest = covered;
    if (rest.substr(0, first_line.size()) != first_line)
        return false;
    rest.remove_prefix(first_line.size());
    std::optional<std::string_view> line = take_line(rest);
    if (!line || line->substr(0, 5) != "kept ")
        return false;
    const std::optional<std::uint64_t> kept = count(line->substr(5));
    if (!kept)
        return false;
    entry.kept_at = static_cast<std::int64_t>(*kept);
    line = take_line(rest);
    if (!line || (*line != "outcome found" && *line != "outcome none"))
        return false;
    entry.found = *line == "outcome found";
    while (!rest.empty()) {
        line = take_line(rest);
        if (!line)
            return false;
        const std::size_t blank = line->find(' ');
        if (blank == std::string_view::npos)
            return false;
        const std::string_view key = line->substr(0, blank);
        const std::optional<std::uint64_t> length = count(line->substr(blank + 1));
        // The value and its line feed must both be there: for length 4, at least 5 bytes with the
        // line feed at index 4. This also catches a length that disagrees with the value.
        if (!length || *length + 1 > rest.size() || rest[*length] != '\n')
            return false;
        std::size_t slot = 0;
        while (slot < text_count && key != slots[slot].key)
            ++slot;
        if (slot == text_count)
            return false;
        std::optional<std::string> &field = *slots[slot].field;
        // A key given twice is refused rather than letting the later value win.
        if (field)
            return false;
        field = std::string{rest.substr(0, *length)};
        rest.remove_prefix(*length + 1);
    }
    return true;
}

kept_lookup read_kept_entry(const std::string &folder, const std::string &name,
                            kept_entry &entry)
{
    controlled_entry dir = open_controlled_folder(folder);
    if (dir.missing)
        return {};
    if (dir.failure.failed())
        return {kept_read::not_trusted,
                folder + " not trusted: " + control_failure_text(dir.failure)};
    // Opened relative to the folder just judged, so that a folder put at the same path meanwhile
    // is not read instead.
    controlled_entry file = open_controlled_file(dir.fd.get(), name);
    if (file.missing)
        return {};
    if (file.failure.failed())
        return {kept_read::not_trusted,
                folder + "/" + name + " not trusted: " + control_failure_text(file.failure)};
    std::optional<std::string> text = read_at_most(file.fd.get(), kept_entry_size_limit);
    if (!text || text->size() > kept_entry_size_limit || !parse_kept_entry(*text, entry))
        return {kept_read::unreadable, {}};
    return {kept_read::read, {}};
}

std::string save_kept_entry(const std::string &folder, const std::string &name,
                            const kept_entry &entry)
{
    std::string text = kept_entry_text(entry);
    // Ties the number spelled out in the message below to the limit; changing one without the
    // other stops the build.
    static_assert(kept_entry_size_limit == 1048576);
    if (text.size() > kept_entry_size_limit)
        return "over 1048576 bytes";
    // The callback captures nothing and gets its data through a void pointer, so the name and text
    // travel in this struct. It lives on the stack and is needed only during the call.
    struct composing {
        const std::string &name;
        std::string &text;
    } context{name, text};
    const state_saved saved = write_state_file(
        folder, name,
        [](int dir, void *given) -> state_text {
            composing &c = *static_cast<composing *>(given);
            // Done here because the callback is given the locked folder. A text over the limit has
            // been turned away before this, so it costs no older entry its place.
            make_room(dir, c.name);
            // Moves the text out, so the callback can supply it only once.
            return {std::move(c.text)};
        },
        &context);
    return saved.saved ? std::string{} : saved.failure;
}

void apply_kept_entry(const kept_entry &entry, const char *category, firm_info &info)
{
    GET_NEW_FW_INFO_LOG("product = %s", category);
    // The servers, and with an entry its download URLs.
    for (int list = 0; list < (entry.found ? 2 : 1); ++list) {
        const listed_texts &from = list ? entry.fields.download_url : entry.fields.download_server;
        listed_texts &to = list ? info.download_url : info.download_server;
        for (int i = 0; i < list_length; ++i) {
            // Absent values are copied as well, so a server or URL left in info from before does
            // not survive.
            to[i] = from[i];
            if (to[i])
                GET_NEW_FW_INFO_LOG(list ? "downloadURL[%d] = %s" : "download_server[%d] = %s",
                                    i, masked_url(*to[i]).c_str());
        }
    }
    // Without a found entry, the download URLs and firmware fields in info stay as they were.
    if (!entry.found)
        return;
    for (const firmware_field &field : firmware_fields) {
        const std::optional<std::string> &value = entry.fields.*field.field;
        info.*field.field = value;
        if (value)
            log_firmware_field(field, *value);
    }
}

// The signature digest, key id and root attributes are cleared so that those of an earlier answer
// do not stay beside new fields. A caller that has new ones must set them after this call.
void keep_fields(const firm_info &info, bool found, kept_entry &entry)
{
    entry.found = found;
    entry.signature_digest.reset();
    entry.key_id.reset();
    entry.root = {};
    entry.fields.download_server = info.download_server;
    entry.fields.download_url = info.download_url;
    for (const firmware_field &field : firmware_fields)
        entry.fields.*field.field = info.*field.field;
}
