// check_new_firmware: tells the device's updater whether a newer firmware
// than the installed one is published for this model.
//
// The updater reads standard output only: the usage line, the report of a
// newer firmware, or nothing. Every step leaves an entry in the updater log.
#include "check_new_firmware.h"

#include "catalogue_reader.h"
#include "child_process.h"
#include "download_folder.h"
#include "image_digest.h"
#include "leftover.h"
#include "stall_watch.h"
#include "termination.h"
#include "text_length.h"
#include "unique_fd.h"
#include "version_order.h"
#include "wget_file_name.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <new>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

// The catalogue reader's and the check driver's helpers write their entries
// under the name of the function they serve: the log speaks of those two.
#define READER_LOG(...) UPDATER_LOG_AS("Get_New_Fw_Info", __VA_ARGS__)
#define DRIVER_LOG(...) UPDATER_LOG_AS("fw_api", __VA_ARGS__)
#define RANKER_LOG(...) UPDATER_LOG_AS("get_firmware", __VA_ARGS__)
#define FETCHER_LOG(...) UPDATER_LOG_AS("do_get_firmware", __VA_ARGS__)

namespace {

constexpr std::size_t working_copy_length = 31;
constexpr int list_length = 3;
constexpr int matches_needed = 3;
// Log messages of one catalogue reading held back until the document proved
// well-formed; a catalogue whose reading logs more is walked a second time.
constexpr std::size_t held_log_limit = 256 * 1024;

const char *text_or_empty(const std::optional<std::string> &field)
{
    return field ? field->c_str() : "";
}

// ---------------------------------------------------------------------------
// Owners of what the system and libxml2 hand out

struct xml_text_deleter {
    void operator()(char *text) const { xmlFree(text); }
};
using xml_text = std::unique_ptr<char, xml_text_deleter>;

// One walk over a catalogue: the record it fills, and the longest text it
// may read, the catalogue file's size. Entities the document declares are
// expanded when a text is read, so that a small file could otherwise make
// gigabytes of text, memory and log.
struct catalogue_walk {
    firm_info &info;
    std::size_t text_bound;
    bool refused = false;
};

// The text of an element with all it contains; null when the parser could
// not allocate it, or when it would be over the bound, which refuses the
// whole catalogue and ends the walk.
xml_text content_of(catalogue_walk &walk, const xmlNode *node)
{
    if (walk.refused)
        return nullptr;
    if (!text_length(node, walk.text_bound)) {
        READER_LOG("error: catalogue text over %lld bytes", static_cast<long long>(walk.text_bound));
        walk.refused = true;
        return nullptr;
    }
    return xml_text{reinterpret_cast<char *>(xmlNodeGetContent(node))};
}

// Processing instructions and comments carry names too; only elements count.
bool is_element(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// The catalogue is fetched into a file that this program created itself,
// exclusively and for its owner only, so that nobody can have it written
// through a planted link. The file goes away with its owner.
class catalogue_file {
public:
    static std::optional<catalogue_file> create()
    {
        std::string path = "/tmp/.fw_xml" + std::to_string(getpid()) + ".tmp";
        // A terminating signal must find the file noted once it exists.
        termination_block held;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            path = "/tmp/.fw_xmlXXXXXX.tmp";
            fd = mkostemps(path.data(), 4, O_CLOEXEC);
        }
        if (fd < 0)
            return std::nullopt;
        close(fd);
        // Always fits: the name is short.
        (void)note_temporary_file(path.c_str());
        return catalogue_file{std::move(path)};
    }

    catalogue_file(catalogue_file &&other) noexcept : path_(std::exchange(other.path_, {})) {}
    catalogue_file &operator=(catalogue_file &&) = delete;
    ~catalogue_file()
    {
        if (path_.empty())
            return;
        termination_block held;
        unlink(path_.c_str());
        note_temporary_file(nullptr);
    }

    const std::string &path() const { return path_; }

private:
    explicit catalogue_file(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// ---------------------------------------------------------------------------
// Catalogue walk

// The firmware children that are copied into the record, with the name each
// one is logged under (none for updateInfoURL).
struct firmware_field {
    const char *element;
    std::optional<std::string> firm_info::*field;
    const char *label;
};

constexpr firmware_field firmware_fields[] = {
    {"version", &firm_info::version, "version"},
    {"number", &firm_info::number, "number"},
    {"buildNumber", &firm_info::build_number, "build number"},
    {"severity", &firm_info::severity, "severity"},
    {"pubDate", &firm_info::pub_date, "pubDate"},
    {"description", &firm_info::description, "description"},
    {"updateInfoURL", &firm_info::update_info_url, nullptr},
    {"newFeatureURL", &firm_info::new_feature_url, "new_feature_url"},
    {"version_postfix", &firm_info::version_postfix, "version_postfix"},
    {"fw_mask1", &firm_info::fw_mask1, "fw_mask1"},
    {"fw_mask2", &firm_info::fw_mask2, "fw_mask2"},
    {"fw_mask3", &firm_info::fw_mask3, "fw_mask3"},
    {"start_time", &firm_info::start_time, "start_time"},
    {"sha256", &firm_info::sha256, "sha256"},
};

void read_firmware(const xmlNode *firmware, catalogue_walk &walk)
{
    firm_info &info = walk.info;
    int url_index = 0;
    for (const xmlNode *child = firmware->children; child && !walk.refused; child = child->next) {
        if (is_element(child, "downloadURL")) {
            if (url_index >= list_length)
                continue;
            xml_text text = content_of(walk, child);
            if (!text)
                continue;
            set_field(info.download_url[url_index], text.get());
            READER_LOG("downloadURL[%d] = %s", url_index, text.get());
            ++url_index;
            continue;
        }
        for (const firmware_field &entry : firmware_fields) {
            if (!is_element(child, entry.element))
                continue;
            xml_text text = content_of(walk, child);
            if (!text)
                break;
            set_field(info.*entry.field, text.get());
            if (entry.label)
                READER_LOG("%s = %s", entry.label, text.get());
            break;
        }
    }
}

// productName lists display model names separated by commas; empty names
// are skipped and blanks are part of a name.
bool product_name_matches(const xmlNode *product_name, catalogue_walk &walk)
{
    const firm_info &info = walk.info;
    xml_text text = content_of(walk, product_name);
    if (!text || !info.display_model)
        return false;
    std::string_view names = text.get();
    while (!names.empty()) {
        std::size_t comma = names.find(',');
        std::string_view name = names.substr(0, comma);
        names.remove_prefix(comma == std::string_view::npos ? names.size() : comma + 1);
        if (!name.empty() && name == *info.display_model) {
            READER_LOG("productName = %s", text.get());
            READER_LOG("ptr_model = %s", std::string(name).c_str());
            return true;
        }
    }
    return false;
}

// Scores one entry: productName, modelName and an "active" status each add
// a match, and a firmware element is read only once three were counted.
int scan_entry(const xmlNode *entry, catalogue_walk &walk)
{
    const firm_info &info = walk.info;
    int matches = 0;
    for (const xmlNode *child = entry->children; child && !walk.refused; child = child->next) {
        if (is_element(child, "productName")) {
            if (product_name_matches(child, walk))
                ++matches;
        } else if (is_element(child, "modelName")) {
            xml_text text = content_of(walk, child);
            if (text && info.model && *info.model == text.get()) {
                ++matches;
                READER_LOG("model = %s", text.get());
            }
        } else if (is_element(child, "status")) {
            xml_text text = content_of(walk, child);
            if (text && std::strcmp(text.get(), "active") == 0) {
                ++matches;
                if (matches >= 2)
                    READER_LOG("status = %s", text.get());
            }
        } else if (is_element(child, "firmware") && matches >= matches_needed) {
            read_firmware(child, walk);
        }
    }
    return matches;
}

void store_servers(const xmlNode *download_server, catalogue_walk &walk, int &server_index)
{
    firm_info &info = walk.info;
    for (const xmlNode *child = download_server->children; child && !walk.refused;
         child = child->next) {
        if (!is_element(child, "server") || server_index >= list_length)
            continue;
        xml_text text = content_of(walk, child);
        if (!text)
            continue;
        set_field(info.download_server[server_index], text.get());
        READER_LOG("download_server[%d] = %s", server_index, text.get());
        ++server_index;
    }
}

// Reads the category's servers and the first entry that matches this device.
// Each child of the category is built and walked on its own.
int scan_category(catalogue_reader &reader, const char *category, catalogue_walk &walk)
{
    bool found = reader.to_first_child();
    while (found && !is_element(reader.node(), category))
        found = reader.to_next_sibling();
    if (!found) {
        READER_LOG("error: has no such product category, %s, in this file", category);
        return -1;
    }
    READER_LOG("product = %s", reinterpret_cast<const char *>(reader.node()->name));

    int server_index = 0;
    for (bool more = reader.to_first_child(); more; more = reader.to_next_sibling()) {
        const xmlNode *child = reader.node();
        if (!is_element(child, "downloadServer") && !is_element(child, "model"))
            continue;
        // A document that breaks off here fails when it is read to its end.
        child = reader.expand();
        if (!child)
            return -1;
        if (is_element(child, "downloadServer"))
            store_servers(child, walk, server_index);
        int matches = scan_entry(child, walk);
        if (walk.refused)
            return -1;
        if (matches >= matches_needed)
            return 0;
    }
    return 1;
}

// The root and category checks and the walk, from the document's start.
int scan_catalogue(catalogue_reader &reader, const char *url, const char *category,
                   catalogue_walk &walk)
{
    if (!reader.to_root()) {
        READER_LOG("error: empty document %s", url);
        return -1;
    }
    if (xmlStrcmp(reader.node()->name, BAD_CAST "docRoot") != 0) {
        READER_LOG("error: this is wrong file %s", url);
        return -1;
    }
    return scan_category(reader, category, walk);
}

// Reads the catalogue to its end, from the start of the document that each
// call of open_reader gives: nothing when it is not well-formed somewhere,
// and then neither the record nor the log shows that it was walked. The
// walk's entries are held back until the end proved the document sound.
template <typename Open>
std::optional<int> read_catalogue(Open open_reader, const char *url, const char *category,
                                  firm_info &info, std::size_t text_bound)
{
    const firm_info unread = info;
    {
        updater_log_hold held{held_log_limit};
        catalogue_reader reader = open_reader();
        catalogue_walk walk{info, text_bound};
        int result = scan_catalogue(reader, url, category, walk);
        if (!reader.read_to_end()) {
            info = unread;
            return std::nullopt;
        }
        if (!held.overflowed()) {
            held.release();
            return result;
        }
    }
    // More was logged than is worth holding. The document is known to be
    // well-formed now, so the walk runs again and logs as it goes.
    info = unread;
    catalogue_reader reader = open_reader();
    catalogue_walk walk{info, text_bound};
    return scan_catalogue(reader, url, category, walk);
}

// Fetches url into file with curl; the server's own error pages land in the
// file and fail the parse later.
bool fetch_catalogue(const char *url, const catalogue_file &file)
{
    const std::vector<std::string> curl = {
        "curl", "--connect-timeout", "10", "-m", "60", "--url", url, "--output", file.path()};
    unique_fd null_device{open("/dev/null", O_WRONLY | O_CLOEXEC)};
    std::optional<int> status;
    if (null_device.valid())
        status = run_child(curl, null_device.get());
    if (status == 0)
        return true;
    READER_LOG("error: cmd %s", command_text(curl).c_str());
    return false;
}

// Fetches and reads the catalogue into info; the temporary file is gone
// afterwards.
std::optional<int> load_catalogue(const char *url, const char *category, firm_info &info)
{
    std::optional<catalogue_file> file = catalogue_file::create();
    if (!file) {
        READER_LOG("error: tmp file for %s create fail.", url);
        return std::nullopt;
    }
    if (!fetch_catalogue(url, *file))
        return std::nullopt;

    unique_fd fd{open(file->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) != 0) {
        READER_LOG("error: download url [%s] tmp file open fail.", url);
        return std::nullopt;
    }
    READER_LOG("download %s to %s success", url, file->path().c_str());

    // A descriptor that cannot be rewound reads as no document.
    auto open_reader = [&] {
        return catalogue_reader{lseek(fd.get(), 0, SEEK_SET) == 0 ? fd.get() : -1,
                                file->path().c_str()};
    };
    std::optional<int> result = read_catalogue(open_reader, url, category, info,
                                               static_cast<std::size_t>(status.st_size));
    if (!result)
        READER_LOG("error: xmlReadFd [%s] tmp file open fail.", file->path().c_str());
    return result;
}

// ---------------------------------------------------------------------------
// Check driver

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

void print_report(const firm_info &info)
{
    if (const char *element = line_broken_element(info)) {
        DRIVER_LOG("error: report withheld, line break in %s", element);
        return;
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
}

// Whether the published firmware in info is newer than the installed one.
bool published_is_newer(const firm_info &info, const char *version, const char *build)
{
    const std::string online_version = working_copy(info.version);
    std::optional<std::string> online_build;
    if (info.build_number) {
        online_build = working_copy(info.build_number);
        DRIVER_LOG("online_build_num = %s", online_build->c_str());
    }

    if (online_version == version) {
        if (!online_build)
            return false;
        DRIVER_LOG("online_build_num = %s", online_build->c_str());
        // strtoll rather than atoll: the same reading, and defined when the
        // value is out of range (it gives the nearest limit).
        return std::strtoll(build, nullptr, 10) < std::strtoll(online_build->c_str(), nullptr, 10);
    }
    if (!has_new_fw(version, online_version.c_str()))
        return false;
    DRIVER_LOG("local_version(%s) < online_version(%s)", version, online_version.c_str());
    return true;
}

// ---------------------------------------------------------------------------
// Download driver

constexpr int probes_per_server = 3;
constexpr std::chrono::seconds probe_pause{1};
constexpr int silent_server_reply_time = 500;
constexpr int usable_reply_time_max = 9999;
constexpr int retired_penalty = 10000;
constexpr int download_attempts = 3;
// Also the longest invocation text logged.
constexpr std::size_t longest_path = 511;
constexpr const char *progress_path = "/usr/share/updater/.download_progress";

// Round trip to each host in milliseconds, all probed at the same time, so
// that silent hosts cost one probe schedule in all. A host that never
// answers ranks as if it took 500 ms. A measured round trip is at least
// 1 ms, since 0 ranks as "not probed", as does a missing host.
std::array<int, 3> get_reply_time(const std::array<std::optional<std::string>, 3> &host)
{
    std::vector<std::string> probed;
    for (const std::optional<std::string> &h : host) {
        if (h)
            probed.push_back(*h);
    }
    const std::vector<int> measured = get_ping_reply_times(probed, probes_per_server, probe_pause);
    std::array<int, 3> reply_time{};
    auto next = measured.begin();
    for (int i = 0; i < list_length; ++i) {
        if (!host[i])
            continue;
        const int t = *next++;
        reply_time[i] = t < 0 ? silent_server_reply_time : std::max(t, 1);
    }
    return reply_time;
}

constexpr std::chrono::seconds stall_look_interval{2};

// How one wget run ended.
struct wget_run {
    enum class how { finished, failed, killed, stalled, not_started, no_progress_file,
                     stale_kept };
    how ended;
    // The exit status, the signal or the errno, as the case may be.
    int value = 0;
};

const char *wget_status_meaning(int status)
{
    switch (status) {
    case 1: return "generic error";
    case 2: return "parse error";
    case 3: return "file I/O error";
    case 4: return "network failure";
    case 5: return "SSL verification failure";
    case 6: return "authentication failure";
    case 7: return "protocol error";
    case 8: return "server issued an error response";
    default: return "unknown";
    }
}

// Runs wget once into folder. It holds the folder's lock while it lives,
// and is stopped when the folder gains less than stall_watch::least_gain
// bytes in a whole window.
wget_run run_wget(const char *url, const download_folder &folder)
{
    unique_fd progress{open(progress_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (!progress.valid())
        return {wget_run::how::no_progress_file, errno};
    const std::vector<std::string> wget = {
        "wget", "-q", "-T", "30", "-t", "5", "-c", "--no-cache", "--content-disposition",
        "-P", folder.path(), "--show-progress", "--progress=dot:mega", "--", url};
    FETCHER_LOG("download fw %.*s", static_cast<int>(longest_path), command_text(wget).c_str());

    stall_watch watch{folder.bytes().value_or(0), stall_watch::clock::now()};
    child_setup setup;
    setup.output_fd = progress.get();
    setup.inherited_fds = {folder.fd()};
    setup.watch_interval = stall_look_interval;
    setup.keep_running = [&] {
        // A folder that cannot be read this time tells nothing either way.
        std::optional<std::uintmax_t> bytes = folder.bytes();
        return !bytes || !watch.stalled(*bytes, stall_watch::clock::now());
    };
    child_outcome outcome = run_child(wget, setup);
    switch (outcome.ended) {
    case child_outcome::how::exited:
        if (outcome.value == 0)
            return {wget_run::how::finished};
        return {wget_run::how::failed, outcome.value};
    case child_outcome::how::signalled:
        return {wget_run::how::killed, outcome.value};
    case child_outcome::how::stopped:
        return {wget_run::how::stalled};
    case child_outcome::how::not_started:
        break;
    }
    return {wget_run::how::not_started, outcome.value};
}

// The leftover at path was there before wget ran and is untouched: a
// complete image of an earlier run, or a stale or oversized one. It goes,
// and wget runs once more; only that run counts.
wget_run fetch_again(const char *url, const std::string &path, const download_folder &folder)
{
    if (unlink(path.c_str()) != 0)
        return {wget_run::how::stale_kept, errno};
    FETCHER_LOG("stale %s removed", path.c_str());
    return run_wget(url, folder);
}

void log_failed_run(const wget_run &run, const char *url, const std::string &path)
{
    const char *error = std::strerror(run.value);
    switch (run.ended) {
    case wget_run::how::finished:
        break;
    case wget_run::how::failed:
        FETCHER_LOG("download failed: wget exit status %d (%s)", run.value,
                    wget_status_meaning(run.value));
        break;
    case wget_run::how::killed:
        FETCHER_LOG("download failed: wget ended by signal %d", run.value);
        break;
    case wget_run::how::stalled:
        FETCHER_LOG("download stalled: %s", url);
        break;
    case wget_run::how::not_started:
        FETCHER_LOG("download failed: wget not started: %s", error);
        break;
    case wget_run::how::no_progress_file:
        FETCHER_LOG("download failed: progress file %s not opened: %s", progress_path, error);
        break;
    case wget_run::how::stale_kept:
        FETCHER_LOG("download failed: stale %s not removed: %s", path.c_str(), error);
        break;
    }
}

// Whether the image at path is the published one. An image that cannot be
// read does not match either: it could not be shown to be the right one.
bool image_matches(const std::string &path, const sha256_digest &published)
{
    return sha256_of_file(path.c_str()) == published;
}

// One download attempt: 0 when wget exited 0 and the image, a regular file
// of the name wget gives the URL, is in the folder and matches the published
// digest when there is one; its name is printed. Partial files stay for a
// later wget -c; a whole file of the wrong content is removed, or every later
// run would continue it. A failed attempt logs why.
int do_get_firmware(const char *url, const download_folder &folder,
                    const std::optional<sha256_digest> &published)
{
    if (!url)
        return -1;
    std::optional<std::string> name = wget_file_name(url);
    if (!name) {
        FETCHER_LOG("download failed: no file name in %s", url);
        return -1;
    }
    const std::string path = folder.path() + "/" + *name;
    if (path.size() > longest_path) {
        FETCHER_LOG("download failed: path longer than %zu: %.*s", longest_path,
                    static_cast<int>(longest_path), path.c_str());
        return -1;
    }

    std::optional<leftover> before = leftover_at(path);
    wget_run run = run_wget(url, folder);
    // Only a digest tells a complete earlier download from a stale leftover.
    bool verified = false;
    if (run.ended == wget_run::how::finished && before && untouched(*before, path)) {
        verified = published && image_matches(path, *published);
        if (!verified)
            run = fetch_again(url, path, folder);
    }
    if (run.ended != wget_run::how::finished) {
        log_failed_run(run, url, path);
        return -1;
    }

    struct stat image {};
    if (stat(path.c_str(), &image) != 0) {
        FETCHER_LOG("download failed: no file %s", path.c_str());
        return -1;
    }
    if (!S_ISREG(image.st_mode)) {
        FETCHER_LOG("download failed: %s is not a regular file", path.c_str());
        return -1;
    }
    if (published && !verified && !image_matches(path, *published)) {
        // One that cannot be removed is still never named.
        (void)unlink(path.c_str());
        FETCHER_LOG("sha256 mismatch: %s", path.c_str());
        return -1;
    }
    FETCHER_LOG("file=%s", name->c_str());
    std::printf("%s\n", name->c_str());
    std::fflush(stdout);
    return 0;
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
        RANKER_LOG("dest folder %s is not a folder", folder);
        break;
    case download_folder::problem::busy:
        RANKER_LOG("dest folder %s is busy", folder);
        break;
    case download_folder::problem::not_made:
        RANKER_LOG("dest folder %s cannot be made: %s", folder, error);
        break;
    case download_folder::problem::not_opened:
        RANKER_LOG("dest folder %s cannot be opened: %s", folder, error);
        break;
    case download_folder::problem::not_writable:
        RANKER_LOG("dest folder %s is not writable: %s", folder, error);
        break;
    case download_folder::problem::not_locked:
        RANKER_LOG("dest folder %s cannot be locked: %s", folder, error);
        break;
    }
    return std::move(taken.folder);
}

} // namespace

// ---------------------------------------------------------------------------
// Firmware record

std::unique_ptr<firm_info> new_firm_info()
{
    try {
        return std::make_unique<firm_info>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void set_field(std::optional<std::string> &field, const char *text)
{
    field.reset();
    if (!text)
        return;
    try {
        field.emplace(text);
    } catch (const std::bad_alloc &) {
        // Without memory for the copy the field stays absent.
    }
}

int free_firm_info(std::unique_ptr<firm_info> info)
{
    info.reset();
    return 0;
}

// ---------------------------------------------------------------------------

int Get_New_Fw_Info(const char *url, firm_info *info)
{
    if (!url) {
        READER_LOG("error: url is null");
        return -1;
    }
    const char *category = std::strstr(url, "Surveillance") ? "surveillance" : "storage";

    std::optional<int> result = load_catalogue(url, category, *info);
    if (!result)
        return -1;
    xmlCleanupParser();
    return *result;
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

std::optional<std::string> get_domain_name(const char *url)
{
    if (!url)
        return std::nullopt;
    std::string_view host = url;
    for (std::string_view scheme : {"ftp://", "http://", "https://"}) {
        if (host.substr(0, scheme.size()) == scheme) {
            host.remove_prefix(scheme.size());
            break;
        }
    }
    host = host.substr(0, host.find('/'));
    try {
        return std::string(host);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

int choose_download_index(const std::array<int, 3> &reply_time,
                          const std::array<std::optional<std::string>, 3> &download_url)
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

int get_firmware(const firm_info &info)
{
    if (!info.dest_folder)
        return -1;
    // A broken digest would fail every attempt: no server is worth probing.
    std::optional<sha256_digest> published;
    if (info.sha256) {
        published = parse_sha256(*info.sha256);
        if (!published) {
            UPDATER_LOG("error: sha256 is not 64 hex digits");
            return -1;
        }
    }

    // The phase ends at the first absent server.
    std::array<std::optional<std::string>, 3> host;
    int listed = 0;
    for (; listed < list_length && info.download_server[listed]; ++listed)
        host[listed] = get_domain_name(info.download_server[listed]->c_str());
    std::array<int, 3> reply_time = get_reply_time(host);
    for (int i = 0; i < listed; ++i)
        UPDATER_LOG("download server[%d] = %s, reply_time[%d] = %d", i, text_or_empty(host[i]), i,
                    reply_time[i]);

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
            UPDATER_LOG("got firmware = %s", url);
            return 0;
        }
        // Retired: above every usable time, so neither pass picks it again.
        reply_time[best] += retired_penalty;
    }
    return -1;
}

int fw_api(const char *model, const char *display_model, const char *url,
           const char *version, const char *build, const char *dest_folder)
{
    std::unique_ptr<firm_info> info = new_firm_info();
    if (!info) {
        UPDATER_LOG("allocate memory firm_info fail.");
        return 0;
    }
    set_field(info->model, model);
    if (dest_folder)
        set_field(info->dest_folder, dest_folder);
    set_field(info->display_model, display_model);

    if (Get_New_Fw_Info(url, info.get()) != 0) {
        UPDATER_LOG("\nget latest firmware info fail.");
        return free_firm_info(std::move(info));
    }

    bool newer = published_is_newer(*info, version, build);
    if (!dest_folder && newer)
        print_report(*info);
    if (dest_folder)
        get_firmware(*info);
    return free_firm_info(std::move(info));
}

namespace {
void ignore_xml_error(void *, const char *, ...) {}
void ignore_structured_xml_error(void *, xmlErrorPtr) {}
} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("check_new_firmware " CNF_VERSION "\n", stdout);
        return 0;
    }
    end_cleanly_on_signals();
    // Parse options do not keep libxml2 from writing some messages, on
    // encoding errors among them, to standard error, which the program
    // keeps empty.
    xmlSetGenericErrorFunc(nullptr, ignore_xml_error);
    xmlSetStructuredErrorFunc(nullptr, ignore_structured_xml_error);
    if (argc < 6) {
        std::fputs("model display_model url version build dest_folder\n", stdout);
        return 0;
    }
    const char *dest_folder = argc == 7 ? argv[6] : nullptr;
    try {
        fw_api(argv[1], argv[2], argv[3], argv[4], argv[5], dest_folder);
    } catch (const std::bad_alloc &) {
        // Out of memory mid-run: the updater sees no report, as for any
        // failed check.
    }
    return 0;
}
