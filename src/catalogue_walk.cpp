#include "catalogue_walk.h"

#include "text_length.h"
#include "updater_log.h"

#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <string_view>

#define GET_NEW_FW_INFO_LOG(...) UPDATER_LOG_AS("Get_New_Fw_Info", __VA_ARGS__)

namespace {

constexpr int list_length = 3;
constexpr int matches_needed = 3;
// Log messages of one catalogue reading held back until the document proved
// well-formed; a catalogue whose reading logs more is walked a second time.
constexpr std::size_t held_log_limit = 256 * 1024;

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
        GET_NEW_FW_INFO_LOG("error: catalogue text over %lld bytes",
                            static_cast<long long>(walk.text_bound));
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
            GET_NEW_FW_INFO_LOG("downloadURL[%d] = %s", url_index, text.get());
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
                GET_NEW_FW_INFO_LOG("%s = %s", entry.label, text.get());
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
            GET_NEW_FW_INFO_LOG("productName = %s", text.get());
            GET_NEW_FW_INFO_LOG("ptr_model = %s", std::string(name).c_str());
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
                GET_NEW_FW_INFO_LOG("model = %s", text.get());
            }
        } else if (is_element(child, "status")) {
            xml_text text = content_of(walk, child);
            if (text && std::strcmp(text.get(), "active") == 0) {
                ++matches;
                if (matches >= 2)
                    GET_NEW_FW_INFO_LOG("status = %s", text.get());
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
        GET_NEW_FW_INFO_LOG("download_server[%d] = %s", server_index, text.get());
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
        GET_NEW_FW_INFO_LOG("error: has no such product category, %s, in this file", category);
        return -1;
    }
    GET_NEW_FW_INFO_LOG("product = %s", reinterpret_cast<const char *>(reader.node()->name));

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

} // namespace

catalogue_verdict scan_catalogue(catalogue_reader &reader, const char *url,
                                 const char *category, firm_info &info, std::size_t text_bound)
{
    if (!reader.to_root()) {
        GET_NEW_FW_INFO_LOG("error: empty document %s", url);
        return catalogue_verdict::failed;
    }
    if (xmlStrcmp(reader.node()->name, BAD_CAST "docRoot") != 0) {
        GET_NEW_FW_INFO_LOG("error: this is wrong file %s", url);
        return catalogue_verdict::failed;
    }
    catalogue_walk walk{info, text_bound};
    switch (scan_category(reader, category, walk)) {
    case 0:
        return catalogue_verdict::found;
    case 1:
        return catalogue_verdict::no_entry;
    default:
        return catalogue_verdict::failed;
    }
}

catalogue_verdict read_catalogue(const std::function<catalogue_reader()> &open_reader,
                                 const char *url, const char *category, firm_info &info,
                                 std::size_t text_bound)
{
    const firm_info unread = info;
    {
        updater_log_hold held{held_log_limit};
        catalogue_reader reader = open_reader();
        catalogue_verdict verdict = scan_catalogue(reader, url, category, info, text_bound);
        if (!reader.read_to_end()) {
            info = unread;
            return catalogue_verdict::not_well_formed;
        }
        if (!held.overflowed()) {
            held.release();
            return verdict;
        }
    }
    // More was logged than is worth holding. The document is known to be
    // well-formed now, so the walk runs again and logs as it goes.
    info = unread;
    catalogue_reader reader = open_reader();
    return scan_catalogue(reader, url, category, info, text_bound);
}
