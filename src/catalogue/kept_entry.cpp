#include "catalogue/kept_entry.h"

#include "catalogue/state.h"
#include "catalogue/walk.h"
#include "support/file_read.h"
#include "support/root_controlled.h"
#include "support/unique_fd.h"
#include "support/updater_log.h"
#include "support/url.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#define GET_NEW_FW_INFO_LOG(...) UPDATER_LOG_AS("Get_New_Fw_Info", __VA_ARGS__)

namespace {

constexpr std::string_view kept_suffix = ".kept";
constexpr std::string_view first_line = "check_new_firmware kept entry " CNF_VERSION "\n";
constexpr std::string_view digest_key = "digest ";

std::string hex_sha256(std::string_view bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        out += hex[byte >> 4];
        out += hex[byte & 0xf];
    }
    return out;
}

// Every text an entry may hold, by the key it is written under.
struct text_slot {
    const char *key;
    std::optional<std::string> *(*field)(kept_entry &);
};

template <std::size_t index>
std::optional<std::string> *server(kept_entry &e)
{
    return &e.fields.download_server[index];
}
template <std::size_t index>
std::optional<std::string> *download_url(kept_entry &e)
{
    return &e.fields.download_url[index];
}
template <std::optional<std::string> firm_info::*member>
std::optional<std::string> *record_field(kept_entry &e)
{
    return &(e.fields.*member);
}
template <std::optional<std::string> kept_entry::*member>
std::optional<std::string> *entry_field(kept_entry &e)
{
    return &(e.*member);
}
std::optional<std::string> *etag(kept_entry &e) { return &e.validators.etag; }
std::optional<std::string> *last_modified(kept_entry &e) { return &e.validators.last_modified; }

const text_slot text_slots[] = {
    {"server0", server<0>},
    {"server1", server<1>},
    {"server2", server<2>},
    {"url0", download_url<0>},
    {"url1", download_url<1>},
    {"url2", download_url<2>},
    {"version", record_field<&firm_info::version>},
    {"number", record_field<&firm_info::number>},
    {"buildNumber", record_field<&firm_info::build_number>},
    {"severity", record_field<&firm_info::severity>},
    {"pubDate", record_field<&firm_info::pub_date>},
    {"description", record_field<&firm_info::description>},
    {"updateInfoURL", record_field<&firm_info::update_info_url>},
    {"newFeatureURL", record_field<&firm_info::new_feature_url>},
    {"version_postfix", record_field<&firm_info::version_postfix>},
    {"fw_mask1", record_field<&firm_info::fw_mask1>},
    {"fw_mask2", record_field<&firm_info::fw_mask2>},
    {"fw_mask3", record_field<&firm_info::fw_mask3>},
    {"start_time", record_field<&firm_info::start_time>},
    {"sha256", record_field<&firm_info::sha256>},
    {"size", record_field<&firm_info::size>},
    {"etag", etag},
    {"last_modified", last_modified},
    {"signature_digest", entry_field<&kept_entry::signature_digest>},
    {"key_id", entry_field<&kept_entry::key_id>},
    {"serial", entry_field<&kept_entry::serial>},
    {"date", entry_field<&kept_entry::date>},
    {"expires", entry_field<&kept_entry::expires>},
    {"name", entry_field<&kept_entry::name>},
};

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

std::optional<std::uint64_t> decimal(std::string_view text, bool negative_allowed = false)
{
    if (negative_allowed && !text.empty() && text.front() == '-')
        text.remove_prefix(1);
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

bool is_kept_name(std::string_view name)
{
    return name.size() > kept_suffix.size() &&
           name.substr(name.size() - kept_suffix.size()) == kept_suffix;
}

// Removes the oldest kept entries of the locked folder dir but name, so
// that with name there are at most kept_entry_limit.
void make_room(int dir, const std::string &name)
{
    unique_fd listing{openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!listing.valid())
        return;
    DIR *folder = fdopendir(listing.get());
    if (!folder)
        return;
    (void)listing.release(); // closedir closes it
    std::vector<std::pair<struct timespec, std::string>> others;
    // The folder holds the program's own few files: the bound is generous.
    for (int seen = 0; seen < 4096; ++seen) {
        const dirent *item = readdir(folder);
        if (!item)
            break;
        const std::string entry_name = item->d_name;
        if (!is_kept_name(entry_name) || entry_name == name)
            continue;
        struct stat status {};
        if (fstatat(dir, entry_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        others.push_back({status.st_mtim, entry_name});
    }
    closedir(folder);
    if (others.size() < kept_entry_limit)
        return;
    std::sort(others.begin(), others.end(), [](const auto &a, const auto &b) {
        if (a.first.tv_sec != b.first.tv_sec)
            return a.first.tv_sec < b.first.tv_sec;
        if (a.first.tv_nsec != b.first.tv_nsec)
            return a.first.tv_nsec < b.first.tv_nsec;
        return a.second < b.second;
    });
    const std::size_t remove = others.size() - (kept_entry_limit - 1);
    for (std::size_t i = 0; i < remove; ++i)
        (void)unlinkat(dir, others[i].second.c_str(), 0);
}

} // namespace

std::string kept_entry_name(std::string_view url, std::string_view model,
                            std::string_view display_model)
{
    std::string named{url};
    named += '\0';
    named += model;
    named += '\0';
    named += display_model;
    return hex_sha256(named) + std::string{kept_suffix};
}

std::string kept_entry_text(const kept_entry &entry)
{
    std::string text{first_line};
    text += "kept " + std::to_string(entry.kept_at) + "\n";
    text += entry.found ? "outcome found\n" : "outcome none\n";
    kept_entry copy = entry;
    for (const text_slot &slot : text_slots) {
        const std::optional<std::string> &value = *slot.field(copy);
        if (!value)
            continue;
        text += std::string{slot.key} + " " + std::to_string(value->size()) + "\n";
        text += *value + "\n";
    }
    return text + std::string{digest_key} + hex_sha256(text) + "\n";
}

std::optional<kept_entry> parse_kept_entry(std::string_view text)
{
    // The digest covers everything before its line, which ends the file.
    const std::size_t digest_at = text.rfind(std::string{"\n"} + std::string{digest_key});
    if (digest_at == std::string_view::npos)
        return std::nullopt;
    const std::string_view covered = text.substr(0, digest_at + 1);
    if (text.substr(digest_at + 1) != std::string{digest_key} + hex_sha256(covered) + "\n")
        return std::nullopt;
    std::string_view rest = covered;
    if (rest.substr(0, first_line.size()) != first_line)
        return std::nullopt;
    rest.remove_prefix(first_line.size());
    kept_entry entry;
    std::optional<std::string_view> line = take_line(rest);
    if (!line || line->substr(0, 5) != "kept ")
        return std::nullopt;
    const std::string_view kept_text = line->substr(5);
    std::optional<std::uint64_t> kept = decimal(kept_text, true);
    if (!kept)
        return std::nullopt;
    entry.kept_at = static_cast<std::int64_t>(*kept) * (kept_text.front() == '-' ? -1 : 1);
    line = take_line(rest);
    if (!line || (*line != "outcome found" && *line != "outcome none"))
        return std::nullopt;
    entry.found = *line == "outcome found";
    while (!rest.empty()) {
        line = take_line(rest);
        if (!line)
            return std::nullopt;
        const std::size_t blank = line->find(' ');
        if (blank == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = line->substr(0, blank);
        const std::optional<std::uint64_t> length = decimal(line->substr(blank + 1));
        if (!length || *length + 1 > rest.size() || rest[*length] != '\n')
            return std::nullopt;
        const text_slot *slot = std::find_if(std::begin(text_slots), std::end(text_slots),
                                             [&](const text_slot &s) { return key == s.key; });
        if (slot == std::end(text_slots))
            return std::nullopt;
        std::optional<std::string> &field = *slot->field(entry);
        if (field)
            return std::nullopt;
        field = std::string{rest.substr(0, *length)};
        rest.remove_prefix(*length + 1);
    }
    return entry;
}

kept_read read_kept_entry(const std::string &folder, const std::string &name)
{
    controlled_entry dir = open_controlled_folder(folder);
    if (dir.missing)
        return {};
    if (dir.failure.failed())
        return {std::nullopt, true};
    controlled_entry file = open_controlled_file(dir.fd.get(), name);
    if (file.missing)
        return {};
    if (file.failure.failed())
        return {std::nullopt, true};
    std::optional<std::string> text = read_at_most(file.fd.get(), kept_entry_size_limit);
    if (!text || text->size() > kept_entry_size_limit)
        return {std::nullopt, true};
    std::optional<kept_entry> entry = parse_kept_entry(*text);
    return {std::move(entry), !entry};
}

std::string save_kept_entry(const std::string &folder, const std::string &name,
                            const kept_entry &entry)
{
    std::string text = kept_entry_text(entry);
    if (text.size() > kept_entry_size_limit)
        return "over " + std::to_string(kept_entry_size_limit) + " bytes";
    const state_saved saved = write_state_file(folder, name, [&](int dir) -> state_text {
        make_room(dir, name);
        return {std::move(text)};
    });
    return saved.saved ? std::string{} : saved.failure;
}

void apply_kept_entry(const kept_entry &entry, const char *category, firm_info &info)
{
    GET_NEW_FW_INFO_LOG("product = %s", category);
    for (int i = 0; i < list_length; ++i) {
        info.download_server[i] = entry.fields.download_server[i];
        if (info.download_server[i])
            GET_NEW_FW_INFO_LOG("download_server[%d] = %s", i,
                                masked_url(*info.download_server[i]).c_str());
    }
    if (!entry.found)
        return;
    for (int i = 0; i < list_length; ++i) {
        info.download_url[i] = entry.fields.download_url[i];
        if (info.download_url[i])
            GET_NEW_FW_INFO_LOG("downloadURL[%d] = %s", i,
                                masked_url(*info.download_url[i]).c_str());
    }
    for (const firmware_field &field : firmware_fields) {
        const std::optional<std::string> &value = entry.fields.*field.field;
        info.*field.field = value;
        if (!value)
            continue;
        if (field.field == &firm_info::new_feature_url)
            GET_NEW_FW_INFO_LOG("%s = %s", field.label, masked_url(*value).c_str());
        else if (field.label)
            GET_NEW_FW_INFO_LOG("%s = %s", field.label, value->c_str());
    }
}

firm_info kept_fields(const firm_info &info)
{
    firm_info out;
    out.download_server = info.download_server;
    out.download_url = info.download_url;
    for (const firmware_field &field : firmware_fields)
        out.*field.field = info.*field.field;
    return out;
}
