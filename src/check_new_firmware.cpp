// check_new_firmware: tells the device's updater whether a newer firmware
// than the installed one is published for this model.
//
// The updater reads standard output only: the usage line, the report of a
// newer firmware, or nothing. Every step leaves an entry in the updater log.
#include "check_new_firmware.h"

#include "child_process.h"
#include "unique_fd.h"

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

namespace {

constexpr std::size_t working_copy_length = 31;
constexpr int list_length = 3;
constexpr int matches_needed = 3;

const char *text_or_empty(const std::optional<std::string> &field)
{
    return field ? field->c_str() : "";
}

// ---------------------------------------------------------------------------
// Owners of what the system and libxml2 hand out

struct xml_doc_deleter {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using xml_doc = std::unique_ptr<xmlDoc, xml_doc_deleter>;

struct xml_text_deleter {
    void operator()(char *text) const { xmlFree(text); }
};
using xml_text = std::unique_ptr<char, xml_text_deleter>;

// The text of an element with all it contains; null when the parser could
// not allocate it.
xml_text content_of(const xmlNode *node)
{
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
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            path = "/tmp/.fw_xmlXXXXXX.tmp";
            fd = mkostemps(path.data(), 4, O_CLOEXEC);
        }
        if (fd < 0)
            return std::nullopt;
        close(fd);
        return catalogue_file{std::move(path)};
    }

    catalogue_file(catalogue_file &&other) noexcept : path_(std::exchange(other.path_, {})) {}
    catalogue_file &operator=(catalogue_file &&) = delete;
    ~catalogue_file()
    {
        if (!path_.empty())
            unlink(path_.c_str());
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
};

void read_firmware(const xmlNode *firmware, firm_info &info)
{
    int url_index = 0;
    for (const xmlNode *child = firmware->children; child; child = child->next) {
        if (is_element(child, "downloadURL")) {
            if (url_index >= list_length)
                continue;
            xml_text text = content_of(child);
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
            xml_text text = content_of(child);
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
bool product_name_matches(const xmlNode *product_name, const firm_info &info)
{
    xml_text text = content_of(product_name);
    if (!text || !info.display_model)
        return false;
    std::string_view names = text.get();
    while (!names.empty()) {
        std::size_t comma = names.find(',');
        std::string_view name = names.substr(0, comma);
        names.remove_prefix(comma == std::string_view::npos ? names.size() : comma + 1);
        if (!name.empty() && name == *info.display_model) {
            READER_LOG("productName = %s", text.get());
            READER_LOG("ptr_model = %.*s", static_cast<int>(name.size()), name.data());
            return true;
        }
    }
    return false;
}

// Scores one entry: productName, modelName and an "active" status each add
// a match, and a firmware element is read only once three were counted.
int scan_entry(const xmlNode *entry, firm_info &info)
{
    int matches = 0;
    for (const xmlNode *child = entry->children; child; child = child->next) {
        if (is_element(child, "productName")) {
            if (product_name_matches(child, info))
                ++matches;
        } else if (is_element(child, "modelName")) {
            xml_text text = content_of(child);
            if (text && info.model && *info.model == text.get()) {
                ++matches;
                READER_LOG("model = %s", text.get());
            }
        } else if (is_element(child, "status")) {
            xml_text text = content_of(child);
            if (text && std::strcmp(text.get(), "active") == 0) {
                ++matches;
                if (matches >= 2)
                    READER_LOG("status = %s", text.get());
            }
        } else if (is_element(child, "firmware") && matches >= matches_needed) {
            read_firmware(child, info);
        }
    }
    return matches;
}

void store_servers(const xmlNode *download_server, firm_info &info, int &server_index)
{
    for (const xmlNode *child = download_server->children; child; child = child->next) {
        if (!is_element(child, "server") || server_index >= list_length)
            continue;
        xml_text text = content_of(child);
        if (!text)
            continue;
        set_field(info.download_server[server_index], text.get());
        READER_LOG("download_server[%d] = %s", server_index, text.get());
        ++server_index;
    }
}

// Reads the category's servers and the first entry that matches this device.
int scan_category(const xmlNode *root, const char *category, firm_info &info)
{
    const xmlNode *products = root->children;
    while (products && !is_element(products, category))
        products = products->next;
    if (!products) {
        READER_LOG("error: has no such product category, %s, in this file", category);
        return -1;
    }
    READER_LOG("product = %s", reinterpret_cast<const char *>(products->name));

    int server_index = 0;
    for (const xmlNode *child = products->children; child; child = child->next) {
        int matches = 0;
        if (is_element(child, "downloadServer")) {
            store_servers(child, info, server_index);
            matches = scan_entry(child, info);
        } else if (is_element(child, "model")) {
            matches = scan_entry(child, info);
        }
        if (matches >= matches_needed)
            return 0;
    }
    return 1;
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

// Fetches and parses the catalogue; the temporary file is gone afterwards.
xml_doc load_catalogue(const char *url)
{
    std::optional<catalogue_file> file = catalogue_file::create();
    if (!file) {
        READER_LOG("error: tmp file for %s create fail.", url);
        return nullptr;
    }
    if (!fetch_catalogue(url, *file))
        return nullptr;

    unique_fd fd{open(file->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd.valid()) {
        READER_LOG("error: download url [%s] tmp file open fail.", url);
        return nullptr;
    }
    READER_LOG("download %s to %s success", url, file->path().c_str());

    // Without XML_PARSE_NOENT or XML_PARSE_DTDLOAD no external entity or DTD
    // is loaded, and XML_PARSE_NONET keeps the parser off the network.
    xml_doc doc{xmlReadFd(fd.get(), file->path().c_str(), nullptr,
                          XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET)};
    if (!doc)
        READER_LOG("error: xmlReadFd [%s] tmp file open fail.", file->path().c_str());
    return doc;
}

// ---------------------------------------------------------------------------
// Version order

// Takes the next dot-separated component off rest; rest is empty once the
// last component was taken.
std::string_view take_component(std::optional<std::string_view> &rest)
{
    std::string_view text = *rest;
    std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        rest.reset();
        return text;
    }
    rest = text.substr(dot + 1);
    return text.substr(0, dot);
}

bool all_digits(std::string_view component)
{
    if (component.empty())
        return false;
    for (char c : component)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool counts_as_zero(std::string_view component)
{
    return component.find_first_not_of('0') == std::string_view::npos;
}

int sign(int value)
{
    return (value > 0) - (value < 0);
}

// Numbers of any length by value, anything else by unsigned byte order.
int compare_components(std::string_view a, std::string_view b)
{
    if (all_digits(a) && all_digits(b)) {
        a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
        b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
    }
    return sign(a.compare(b));
}

// Below, equal or above zero as version a is older than, equal to or newer
// than version b. Trailing zero components do not count: 4.3 == 4.3.0.
int compare_versions(std::string_view a, std::string_view b)
{
    std::optional<std::string_view> rest_a = a, rest_b = b;
    while (rest_a && rest_b) {
        int order = compare_components(take_component(rest_a), take_component(rest_b));
        if (order != 0)
            return order;
    }
    while (rest_a)
        if (!counts_as_zero(take_component(rest_a)))
            return 1;
    while (rest_b)
        if (!counts_as_zero(take_component(rest_b)))
            return -1;
    return 0;
}

// ---------------------------------------------------------------------------
// Check driver

std::string working_copy(const std::optional<std::string> &text)
{
    return text ? text->substr(0, working_copy_length) : std::string{};
}

void print_report(const firm_info &info)
{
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
constexpr useconds_t probe_pause_us = 1000000;
constexpr int silent_server_reply_time = 500;
constexpr int usable_reply_time_max = 9999;
constexpr int retired_penalty = 10000;
constexpr int download_attempts = 3;
// Also the longest invocation text logged.
constexpr std::size_t longest_path = 511;
constexpr const char *progress_path = "/usr/share/updater/.download_progress";

// Round trip to host in milliseconds; a host that never answers ranks as if
// it took 500 ms. A measured round trip is at least 1 ms, since 0 ranks as
// "not probed".
int get_reply_time(const char *host)
{
    if (!host)
        return 0;
    int reply_time = -1;
    for (int probe = 0; probe < probes_per_server && reply_time < 0; ++probe) {
        if (probe > 0)
            usleep(probe_pause_us);
        reply_time = get_ping_reply_time(host);
    }
    if (reply_time < 0)
        return silent_server_reply_time;
    return std::max(reply_time, 1);
}

// One download attempt: 0 when wget succeeded and left the image, a regular
// file named after the URL, in dest_folder. Partial files stay for wget -c.
int do_get_firmware(const char *url, const char *dest_folder)
{
    if (!url)
        return -1;
    const std::vector<std::string> wget = {
        "wget", "-q", "-T", "30", "-t", "5", "-c", "--no-cache", "--content-disposition",
        "-P", dest_folder, "--show-progress", "--progress=dot:mega", "--", url};
    UPDATER_LOG("download fw %.*s", static_cast<int>(longest_path), command_text(wget).c_str());

    std::optional<int> status;
    unique_fd progress{open(progress_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (progress.valid())
        status = run_child(wget, progress.get());

    const char *slash = std::strrchr(url, '/');
    if (!slash)
        return -1;
    const std::string_view name = slash + 1;
    if (name.empty() || name == "." || name == "..")
        return -1;
    const std::string path = std::string(dest_folder) + "/" + std::string(name);
    if (path.size() > longest_path)
        return -1;

    struct stat image {};
    if (status != 0 || stat(path.c_str(), &image) != 0 || !S_ISREG(image.st_mode))
        return -1;
    UPDATER_LOG("file=%s", name.data());
    std::printf("%s\n", name.data());
    std::fflush(stdout);
    return 0;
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

    xml_doc doc = load_catalogue(url);
    if (!doc)
        return -1;

    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!root) {
        READER_LOG("error: empty document %s", url);
        return -1;
    }
    if (xmlStrcmp(root->name, BAD_CAST "docRoot") != 0) {
        READER_LOG("error: this is wrong file %s", url);
        return -1;
    }

    int result = scan_category(root, category, *info);
    doc.reset();
    xmlCleanupParser();
    return result;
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

    std::array<int, 3> reply_time{};
    for (int i = 0; i < list_length && info.download_server[i]; ++i) {
        std::optional<std::string> host = get_domain_name(info.download_server[i]->c_str());
        reply_time[i] = host ? get_reply_time(host->c_str()) : 0;
        UPDATER_LOG("download server[%d] = %s, reply_time[%d] = %d", i, text_or_empty(host), i,
                    reply_time[i]);
    }

    for (int attempt = 0; attempt < download_attempts; ++attempt) {
        int best = choose_download_index(reply_time, info.download_url);
        if (best < 0)
            return -1;
        const char *url = info.download_url[best]->c_str();
        if (do_get_firmware(url, info.dest_folder->c_str()) == 0) {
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

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("check_new_firmware " CNF_VERSION "\n", stdout);
        return 0;
    }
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
