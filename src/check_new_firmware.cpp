// check_new_firmware's drivers, in the order a run goes through them: the
// check (fw_api), the catalogue (Get_New_Fw_Info), the comparison, and in
// download mode the ranking of the servers (get_firmware) and each download
// attempt (do_get_firmware).
#include "check_new_firmware.h"

#include "catalogue/catalogue.h"
#include "catalogue/state.h"
#include "download/download_folder.h"
#include "download/image_digest.h"
#include "download/image_name.h"
#include "download/partial_image.h"
#include "download/published_size.h"
#include "download/wget_run.h"
#include "outcome.h"
#include "support/url.h"
#include "version_order.h"

#include <libxml/parser.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <strings.h>
#include <utility>
#include <vector>

// Helpers write their entries under the name of the driver they serve.
#define FW_API_LOG(...) UPDATER_LOG_AS("fw_api", __VA_ARGS__)
#define GET_NEW_FW_INFO_LOG(...) UPDATER_LOG_AS("Get_New_Fw_Info", __VA_ARGS__)
#define GET_FIRMWARE_LOG(...) UPDATER_LOG_AS("get_firmware", __VA_ARGS__)
#define DO_GET_FIRMWARE_LOG(...) UPDATER_LOG_AS("do_get_firmware", __VA_ARGS__)

namespace {

constexpr std::size_t working_copy_length = 31;

std::string working_copy(const std::optional<std::string> &text)
{
    return text ? text->substr(0, working_copy_length) : std::string{};
}

// The element whose published value would go into the report with a line
// break, forging report lines that the updater trusts; null when none.
const char *line_broken_element(const firm_info &info)
{
    const std::pair<const char *, std::optional<std::string> firm_info::*> reported[] = {
        {"version", &firm_info::version},
        {"number", &firm_info::number},
        {"buildNumber", &firm_info::build_number},
        {"updateInfoURL", &firm_info::update_info_url},
        {"newFeatureURL", &firm_info::new_feature_url},
        {"version_postfix", &firm_info::version_postfix},
    };
    for (const auto &[element, field] : reported) {
        const std::optional<std::string> &value = info.*field;
        if (value && value->find_first_of("\r\n") != std::string::npos)
            return element;
    }
    return nullptr;
}

// False when the report was withheld.
bool print_report(const firm_info &info)
{
    if (const char *element = line_broken_element(info)) {
        FW_API_LOG("error: report withheld, line break in %s", element);
        return false;
    }
    const char *build = Is_Alphabet_Num(info.build_number ? info.build_number->c_str() : nullptr)
                            ? info.build_number->c_str()
                            : "";
    std::printf("version = %s.%s\n", text_or_empty(info.version), text_or_empty(info.number));
    std::printf("build = %s\n", build);
    std::printf("update info url = %s\n", text_or_empty(info.update_info_url));
    std::printf("new feature url = %s\n", text_or_empty(info.new_feature_url));
    std::printf("version postfix = %s\n", text_or_empty(info.version_postfix));
    std::printf("type = firmware\n");
    // As with the file name in download mode: a report lost to a full
    // device or a closed pipe leaves an entry.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        FW_API_LOG("error: report not printed: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// Whether the published firmware in info is newer than the installed one.
bool published_is_newer(const firm_info &info, const char *version, const char *build)
{
    const std::string online_version = working_copy(info.version);
    std::optional<std::string> online_build;
    if (info.build_number) {
        online_build = working_copy(info.build_number);
        FW_API_LOG("online_build_num = %s", online_build->c_str());
    }

    if (online_version == version) {
        if (!online_build) {
            FW_API_LOG("local_version(%s) = online_version(%s), no online_build_num: current",
                       version, online_version.c_str());
            return false;
        }
        FW_API_LOG("online_build_num = %s", online_build->c_str());
        // strtoll rather than atoll: the same reading, and defined when the
        // value is out of range (it gives the nearest limit).
        if (std::strtoll(build, nullptr, 10) < std::strtoll(online_build->c_str(), nullptr, 10))
            return true;
        FW_API_LOG("local_build_num(%s) >= online_build_num(%s): current", build,
                   online_build->c_str());
        return false;
    }
    if (!has_new_fw(version, online_version.c_str())) {
        FW_API_LOG("local_version(%s) >= online_version(%s): current", version,
                   online_version.c_str());
        return false;
    }
    FW_API_LOG("local_version(%s) < online_version(%s)", version, online_version.c_str());
    return true;
}

// The run's outcome, recorded in the state folder; a record that cannot be
// written leaves an entry, and the run's answer stays as it was.
void record_outcome(bool download, run_result result, const char *fallback_failure)
{
    run_outcome outcome;
    outcome.time = static_cast<utc_seconds>(std::time(nullptr));
    outcome.download = download;
    outcome.result = result;
    if (result == run_result::failed) {
        outcome.failure = last_failure_entry();
        if (outcome.failure.empty())
            outcome.failure = fallback_failure;
    }
    if (std::optional<std::string> failed = save_outcome(catalogue_state_folder, outcome))
        FW_API_LOG("outcome not recorded: %s", failed->c_str());
}

} // namespace

int fw_api(const char *model, const char *display_model, const char *url,
           const char *version, const char *build, const char *dest_folder)
{
    const bool download = dest_folder != nullptr;
    std::unique_ptr<firm_info> info = new_firm_info();
    if (!info) {
        UPDATER_LOG("allocate memory firm_info fail.");
        record_outcome(download, run_result::failed, "allocate memory firm_info fail.");
        return 0;
    }
    set_field(info->model, model);
    if (dest_folder)
        set_field(info->dest_folder, dest_folder);
    set_field(info->display_model, display_model);

    const int found = Get_New_Fw_Info(url, info.get());
    if (found != 0) {
        UPDATER_LOG("\nget latest firmware info fail.");
        record_outcome(download, found > 0 ? run_result::no_entry : run_result::failed,
                       "get latest firmware info fail.");
        return free_firm_info(std::move(info));
    }

    const bool newer = published_is_newer(*info, version, build);
    bool done = true;
    if (!dest_folder && newer)
        done = print_report(*info);
    if (dest_folder)
        done = get_firmware(*info) == 0;
    record_outcome(download,
                   !done   ? run_result::failed
                   : newer ? run_result::newer
                           : run_result::current,
                   download ? "download failed" : "report not printed");
    return free_firm_info(std::move(info));
}

int Get_New_Fw_Info(const char *url, firm_info *info)
{
    if (!url) {
        GET_NEW_FW_INFO_LOG("error: url is null");
        return -1;
    }
    const char *category = std::strstr(url, "Surveillance") ? "surveillance" : "storage";

    const catalogue_outcome outcome = load_catalogue(url, category, *info);
    // libxml2's global state goes with the document; nothing reads XML after it.
    xmlCleanupParser();
    switch (outcome) {
    case catalogue_outcome::found:
        return 0;
    case catalogue_outcome::no_entry:
        return 1;
    case catalogue_outcome::failed:
        break;
    }
    return -1;
}

int has_new_fw(const char *installed, const char *published)
{
    if (!installed || !published || !*installed || !*published)
        return 0;
    return compare_versions(published, installed) > 0 ? 1 : 0;
}

int Is_Alphabet_Num(const char *text)
{
    if (!text)
        return 0;
    for (; *text; ++text) {
        char c = *text;
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit)
            return 0;
    }
    return 1;
}

namespace {

// The scheme of a server URL with its "://", in any letter case; 0 when the
// URL starts with none of those the program downloads over.
std::size_t scheme_length(std::string_view url)
{
    // The program never sets a locale: the comparison is ASCII's.
    for (std::string_view scheme : {"ftp://", "http://", "https://"}) {
        if (url.size() >= scheme.size() &&
            strncasecmp(url.data(), scheme.data(), scheme.size()) == 0)
            return scheme.size();
    }
    return 0;
}

// The host of an authority with its user part gone: an IPv6 literal
// without its brackets and zone, a name or an IPv4 literal without its
// port. Empty when no host can be read from it.
std::string_view host_of_authority(std::string_view authority)
{
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return {};
        std::string_view rest = authority.substr(close + 1);
        // Only a port may follow the literal.
        if (!rest.empty() && (rest.front() != ':' ||
                              rest.find_first_not_of("0123456789", 1) != std::string_view::npos))
            return {};
        std::string_view literal = authority.substr(1, close - 1);
        literal = literal.substr(0, literal.find('%'));
        // Hex digits, colons and dots, two colons at least: anything else
        // in brackets is no IPv6 address.
        const std::size_t colon = literal.find(':');
        if (literal.find_first_not_of("0123456789ABCDEFabcdef:.") != std::string_view::npos ||
            colon == std::string_view::npos ||
            literal.find(':', colon + 1) == std::string_view::npos)
            return {};
        return literal;
    }
    // Two colons or more: an IPv6 literal written without its brackets,
    // which holds no port. One: the port (or what stands in its place)
    // follows it.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos)
        authority = authority.substr(0, colon);
    return authority;
}

} // namespace

std::optional<std::string> get_domain_name(const char *url)
{
    if (!url)
        return std::nullopt;
    std::string_view authority = url;
    authority.remove_prefix(scheme_length(authority));
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = host_of_authority(authority);
    // Brackets anywhere else make no host.
    if (host.find_first_of("[]") != std::string_view::npos)
        host = {};
    return std::string(host);
}

namespace {

constexpr int probes_per_server = 3;
constexpr std::chrono::seconds probe_pause{1};
constexpr int silent_server_reply_time = 500;
constexpr int usable_reply_time_max = 9999;
constexpr int retired_penalty = 10000;
constexpr int download_attempts = 3;

// Round trip to each host in milliseconds, all probed at the same time, so
// that silent hosts cost one probe schedule in all. A host that never
// answers ranks as if it took 500 ms. A measured round trip is at least
// 1 ms, since 0 ranks as "not probed", as does a missing host; an empty
// host ranks as a silent one without a probe. A name that never resolved
// is logged once, with the resolver's reason. A phase
// without an ICMP or an ICMPv6 socket for the servers of that family says
// so once.
reply_times get_reply_time(const listed_texts &host)
{
    std::vector<std::string> probed;
    for (const std::optional<std::string> &h : host) {
        if (h && !h->empty())
            probed.push_back(*h);
    }
    const probe_phase phase = get_ping_reply_times(probed, probes_per_server, probe_pause);
    if (phase.socket_error != 0)
        GET_FIRMWARE_LOG("error: no ICMP socket: %s", std::strerror(phase.socket_error));
    if (phase.icmpv6_socket_error != 0)
        GET_FIRMWARE_LOG("error: no ICMPv6 socket: %s", std::strerror(phase.icmpv6_socket_error));
    // Each name that never resolved, once, with the resolver's reason.
    for (auto name = probed.begin(); name != probed.end(); ++name) {
        const int error = phase.lookup_errors[static_cast<std::size_t>(name - probed.begin())];
        if (error != 0 && std::find(probed.begin(), name, *name) == name)
            GET_FIRMWARE_LOG("error: %s does not resolve: %s", masked_url(*name).c_str(),
                             gai_strerror(error));
    }
    reply_times reply_time{};
    auto next = phase.reply_times.begin();
    for (int i = 0; i < list_length; ++i) {
        if (!host[i])
            continue;
        // An empty host is never probed: it ranks as a silent one.
        const int t = host[i]->empty() ? -1 : *next++;
        reply_time[i] = t < 0 ? silent_server_reply_time : std::max(t, 1);
    }
    return reply_time;
}

// The destination, made when missing and locked, or nothing (logged why).
std::optional<download_folder> take_dest_folder(const std::string &path)
{
    download_folder::taken taken = download_folder::take(path);
    const char *folder = path.c_str();
    const char *error = std::strerror(taken.error);
    switch (taken.why) {
    case download_folder::problem::none:
        break;
    case download_folder::problem::not_a_folder:
        GET_FIRMWARE_LOG("dest folder %s is not a folder", folder);
        break;
    case download_folder::problem::busy:
        GET_FIRMWARE_LOG("dest folder %s is busy", folder);
        break;
    case download_folder::problem::not_made:
        GET_FIRMWARE_LOG("dest folder %s cannot be made: %s", folder, error);
        break;
    case download_folder::problem::not_opened:
        GET_FIRMWARE_LOG("dest folder %s cannot be opened: %s", folder, error);
        break;
    case download_folder::problem::not_writable:
        GET_FIRMWARE_LOG("dest folder %s is not writable: %s", folder, error);
        break;
    case download_folder::problem::not_locked:
        GET_FIRMWARE_LOG("dest folder %s cannot be locked: %s", folder, error);
        break;
    }
    return std::move(taken.folder);
}

// The image's name from the URL, or nothing (logged why).
std::optional<std::string> usable_image_name(const char *url)
{
    image_name image = image_name_of(url);
    switch (image.why) {
    case image_name::problem::none:
        return std::move(image.name);
    case image_name::problem::empty:
    case image_name::problem::dot:
        DO_GET_FIRMWARE_LOG("download failed: no file name in %s", masked_url(url).c_str());
        break;
    case image_name::problem::too_long:
        DO_GET_FIRMWARE_LOG("download failed: file name longer than %zu bytes in %s",
                            longest_image_name, masked_url(url).c_str());
        break;
    }
    return std::nullopt;
}

// The image is in place under its name: the updater is told.
int report_image(const std::string &name)
{
    DO_GET_FIRMWARE_LOG("file=%s", name.c_str());
    std::printf("%s\n", name.c_str());
    // An ignored SIGPIPE (or a full pipe's other failures) would otherwise
    // lose the line without a trace.
    if (std::fflush(stdout) != 0)
        DO_GET_FIRMWARE_LOG("error: file name not printed: %s", std::strerror(errno));
    return 0;
}

// One download attempt: 0 when the image, named by the program from the URL,
// is in the folder and its name printed. wget writes it as a partial, which
// takes the image's name only once it passed the partial's rules; a failed
// attempt logs why.
int do_get_firmware(const char *url, const download_folder &folder,
                    const published_image &published)
{
    if (!url)
        return -1;
    std::optional<std::string> name = usable_image_name(url);
    if (!name)
        return -1;
    partial_image partial{folder, *name, published, run_wget};
    if (partial.path().size() > longest_path) {
        DO_GET_FIRMWARE_LOG("download failed: path longer than %zu: %.*s", longest_path,
                            static_cast<int>(longest_path), partial.path().c_str());
        return -1;
    }
    if (partial.earlier_image_is_published())
        return report_image(*name);
    if (!partial.make_way() || !partial.fetch(url) || !partial.passes_checks() ||
        !partial.take_name())
        return -1;
    return report_image(*name);
}

} // namespace

int get_firmware(const firm_info &info)
{
    if (!info.dest_folder)
        return -1;
    // A broken digest or size would fail every attempt: no server is worth
    // probing.
    published_image published;
    if (info.sha256) {
        published.sha256 = parse_sha256(*info.sha256);
        if (!published.sha256) {
            GET_FIRMWARE_LOG("error: sha256 is not 64 hex digits");
            return -1;
        }
    }
    if (info.size) {
        published.size = parse_size(*info.size);
        if (!published.size) {
            GET_FIRMWARE_LOG("error: size is not a byte count");
            return -1;
        }
    }
    // Under a trusted key the image must be as authenticated as the catalogue.
    if (info.signed_catalogue && !published.sha256) {
        GET_FIRMWARE_LOG("error: no sha256 in a signed catalogue");
        return -1;
    }

    // The phase ends at the first absent server.
    listed_texts host;
    int listed = 0;
    for (; listed < list_length && info.download_server[listed]; ++listed)
        host[listed] = get_domain_name(info.download_server[listed]->c_str());
    reply_times reply_time = get_reply_time(host);
    for (int i = 0; i < listed; ++i)
        GET_FIRMWARE_LOG("download server[%d] = %s, reply_time[%d] = %d", i,
                         masked_url(text_or_empty(host[i])).c_str(), i, reply_time[i]);

    // Taken before the first attempt and held to the end, by wget too.
    std::optional<download_folder> folder;
    for (int attempt = 0; attempt < download_attempts; ++attempt) {
        int best = choose_download_index(reply_time, info.download_url);
        if (best < 0)
            return -1;
        if (!folder && !(folder = take_dest_folder(*info.dest_folder)))
            return -1;
        const char *url = info.download_url[best]->c_str();
        if (do_get_firmware(url, *folder, published) == 0) {
            GET_FIRMWARE_LOG("got firmware = %s", masked_url(url).c_str());
            return 0;
        }
        retire(reply_time, best);
    }
    return -1;
}

int choose_download_index(const reply_times &reply_time,
                          const listed_texts &download_url)
{
    auto has_url = [&](int i) { return download_url[i] && !download_url[i]->empty(); };
    auto usable = [&](int i) {
        return has_url(i) && reply_time[i] >= 1 && reply_time[i] <= usable_reply_time_max;
    };
    int best = 0;
    while (best < list_length && !usable(best))
        ++best;
    if (best == list_length)
        return -1;
    // No lower bound here: an index that was not probed (0) wins.
    for (int k = best + 1; k < list_length; ++k)
        if (has_url(k) && reply_time[k] < reply_time[best])
            best = k;
    return best;
}

void retire(reply_times &reply_time, int index)
{
    reply_time[index] += retired_penalty;
}
