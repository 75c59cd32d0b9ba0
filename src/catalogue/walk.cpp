#include "catalogue/walk.h"

#include "catalogue/text_length.h"
#include "support/c_owners.h"
#include "support/updater_log.h"
#include "support/url.h"

#include <libxml/entities.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define GET_NEW_FW_INFO_LOG(...) UPDATER_LOG_AS("Get_New_Fw_Info", __VA_ARGS__)

void log_firmware_field(const firmware_field &field, const std::string &value)
{
    if (field.label)
        GET_NEW_FW_INFO_LOG("%s = %s", field.label,
                            field.is_url ? masked_url(value).c_str() : value.c_str());
}

namespace {

constexpr int matches_needed = 3;
// Log messages of one catalogue reading held back until the document proved
// well-formed; a catalogue whose reading logs more is walked a second time.
constexpr std::size_t held_log_limit = 256 * 1024;

// A catalogue without entity references reads each byte of text once; with
// them, each of thousands of texts could be as long as the file.
constexpr std::size_t total_text_factor = 4;

// One walk over a catalogue: where it reads, the record it fills, and how
// much text it may read: one text no longer than the catalogue file, all
// texts together no longer than total_text_factor times that. Entities the
// document declares are expanded when a text is read, so that a small file
// could otherwise make gigabytes of text, memory and log.
struct catalogue_walk {
    catalogue_reader &reader;
    firm_info &info;
    std::size_t text_bound;
    std::size_t total_bound;
    // Texts counted so far, and texts read but counted later (held for a
    // downloadServer element's entry rules).
    std::size_t total = 0;
    std::size_t pending = 0;
    bool refused = false;
    // The document broke off; reading it to its end says so.
    bool broken = false;

    bool stopped() const { return refused || broken; }

    void refuse()
    {
        GET_NEW_FW_INFO_LOG("error: catalogue text over %lld bytes",
                            static_cast<long long>(text_bound));
        refused = true;
    }

    // Counts a text read; false, with the catalogue refused, when it goes
    // past the bound of all texts.
    bool count(std::size_t length)
    {
        if (length > total_bound - total) {
            refuse();
            return false;
        }
        total += length;
        return true;
    }
};

enum class text_status { read, over_bound, unobtainable, broken };

// The text of the element the reader stands on, as xmlNodeGetContent gives
// it, read piece by piece and never built past bound. The reader ends on the
// element's end either way, so that the walk can go on after a text held
// back.
text_status read_text(catalogue_reader &reader, std::size_t bound, std::string &text)
{
    text_status status = text_status::read;
    bool whole = reader.read_content([&](const xmlNode *node) {
        if (status != text_status::read)
            return true;
        const std::size_t room = bound - text.size();
        if (node->type == XML_ENTITY_REF_NODE) {
            if (!text_length(node, room)) {
                status = text_status::over_bound;
                return true;
            }
            // A reference to an entity that was never declared (it
            // could be in an external subset, which is not loaded)
            // stands for nothing.
            if (!xmlGetDocEntity(node->doc, node->name))
                return true;
            xml_text content{xmlNodeGetContent(node)};
            if (!content)
                status = text_status::unobtainable;
            else
                text += reinterpret_cast<const char *>(content.get());
            return true;
        }
        const auto length = static_cast<std::size_t>(xmlStrlen(node->content));
        if (length > room)
            status = text_status::over_bound;
        else
            text.append(reinterpret_cast<const char *>(node->content), length);
        return true;
    });
    if (!whole)
        return text_status::broken;
    if (status != text_status::read)
        std::string{}.swap(text);
    return status;
}

// Reads the text of the element the reader stands on and counts it; nothing
// when the walk stopped, the catalogue refused if it was over a bound, and
// nothing when there was no memory for it: the element is passed over.
std::optional<std::string> counted_text(catalogue_walk &walk)
{
    if (walk.stopped())
        return std::nullopt;
    std::string text;
    switch (read_text(walk.reader, std::min(walk.text_bound, walk.total_bound - walk.total), text)) {
    case text_status::read:
        break;
    case text_status::over_bound:
        walk.refuse();
        return std::nullopt;
    case text_status::unobtainable:
        return std::nullopt;
    case text_status::broken:
        walk.broken = true;
        return std::nullopt;
    }
    if (!walk.count(text.size()))
        return std::nullopt;
    return text;
}

// Processing instructions and comments carry names too; only elements count.
bool is_element(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// What a text read by the entry rules does once it is counted: the log, and
// the record, which takes the text. Decisions (matches, indexes) are taken
// when it is read.
using text_effect = std::function<void(std::string &text)>;

// Scores one entry as the reader goes through its children: productName,
// modelName and an "active" status each add a match, and a firmware element
// is read only once three were counted. A downloadServer element is scored
// the same way, but after its servers: there the rules' texts are read as
// they come, and counted, stored and logged once the element has ended.
class entry_rules {
public:
    entry_rules(catalogue_walk &walk, bool after_servers) : walk_(walk), held_back_(after_servers)
    {
    }

    int matches() const { return matches_; }

    // The reader stands on a child of the entry.
    void child(const xmlNode *child)
    {
        if (is_element(child, "productName"))
            read([this](const std::string &text) { return product_name(text); });
        else if (is_element(child, "modelName"))
            read([this](const std::string &text) { return model_name(text); });
        else if (is_element(child, "status"))
            read([this](const std::string &text) { return status(text); });
        else if (is_element(child, "firmware") && matches_ >= matches_needed)
            firmware();
    }

    // The held texts, in the order they were read.
    void finish()
    {
        for (held_text &held : held_) {
            if (walk_.stopped())
                return;
            if (held.over_bound) {
                walk_.refuse();
                return;
            }
            walk_.pending -= held.length;
            if (!walk_.count(held.length))
                return;
            if (held.effect)
                held.effect(held.text);
        }
    }

private:
    // A text held back: kept only where it has an effect, else counted by
    // its length; or where reading it went past a bound.
    struct held_text {
        bool over_bound;
        std::size_t length;
        std::string text;
        text_effect effect;
    };

    template <typename Rule>
    void read(Rule rule)
    {
        if (walk_.stopped() || over_)
            return;
        if (!held_back_) {
            if (std::optional<std::string> text = counted_text(walk_))
                if (text_effect effect = rule(*text))
                    effect(*text);
            return;
        }
        std::string text;
        const std::size_t room = walk_.total_bound - walk_.total - walk_.pending;
        switch (read_text(walk_.reader, std::min(walk_.text_bound, room), text)) {
        case text_status::read:
            break;
        case text_status::over_bound:
            // Counted later, this text will be over a bound whatever comes
            // first; nothing after it is read by the rules.
            over_ = true;
            held_.push_back({true, 0, {}, {}});
            return;
        case text_status::unobtainable:
            return;
        case text_status::broken:
            walk_.broken = true;
            return;
        }
        text_effect effect = rule(text);
        const std::size_t length = text.size();
        walk_.pending += length;
        if (!effect)
            std::string{}.swap(text);
        held_.push_back({false, length, std::move(text), std::move(effect)});
    }

    text_effect product_name(const std::string &text)
    {
        const firm_info &info = walk_.info;
        if (!info.display_model)
            return {};
        // Names are separated by commas; empty names are skipped and blanks
        // are part of a name.
        std::string_view names = text;
        while (!names.empty()) {
            std::size_t comma = names.find(',');
            std::string_view name = names.substr(0, comma);
            names.remove_prefix(comma == std::string_view::npos ? names.size() : comma + 1);
            if (!name.empty() && name == *info.display_model) {
                ++matches_;
                return [name = std::string(name)](std::string &whole) {
                    GET_NEW_FW_INFO_LOG("productName = %s", whole.c_str());
                    GET_NEW_FW_INFO_LOG("ptr_model = %s", name.c_str());
                };
            }
        }
        return {};
    }

    text_effect model_name(const std::string &text)
    {
        if (!walk_.info.model || *walk_.info.model != text)
            return {};
        ++matches_;
        return [](std::string &model) { GET_NEW_FW_INFO_LOG("model = %s", model.c_str()); };
    }

    text_effect status(const std::string &text)
    {
        if (text != "active")
            return {};
        ++matches_;
        if (matches_ < 2)
            return {};
        return [](std::string &state) { GET_NEW_FW_INFO_LOG("status = %s", state.c_str()); };
    }

    void firmware()
    {
        catalogue_reader &reader = walk_.reader;
        firm_info &info = walk_.info;
        int url_index = 0;
        for (bool more = reader.to_first_child(); more && !walk_.stopped() && !over_;
             more = reader.to_next_sibling()) {
            const xmlNode *child = reader.node();
            if (is_element(child, "downloadURL")) {
                if (url_index >= list_length)
                    continue;
                const int index = url_index++;
                read([&info, index](const std::string &) -> text_effect {
                    return [&info, index](std::string &url) {
                        GET_NEW_FW_INFO_LOG("downloadURL[%d] = %s", index, masked_url(url).c_str());
                        info.download_url[index] = std::move(url);
                    };
                });
                continue;
            }
            for (const firmware_field &entry : firmware_fields) {
                if (!is_element(child, entry.element))
                    continue;
                read([&info, &entry](const std::string &) -> text_effect {
                    return [&info, &entry](std::string &value) {
                        log_firmware_field(entry, value);
                        // Moved, not copied: a text can be megabytes long.
                        info.*entry.field = std::move(value);
                    };
                });
                break;
            }
        }
    }

    catalogue_walk &walk_;
    const bool held_back_;
    bool over_ = false;
    int matches_ = 0;
    std::vector<held_text> held_;
};

// The reader stands on a model element.
int scan_entry(catalogue_walk &walk)
{
    catalogue_reader &reader = walk.reader;
    entry_rules rules{walk, false};
    for (bool more = reader.to_first_child(); more && !walk.stopped();
         more = reader.to_next_sibling())
        rules.child(reader.node());
    return rules.matches();
}

// The reader stands on a downloadServer element: its servers are stored,
// and then it is scored as an entry.
int scan_download_server(catalogue_walk &walk, int &server_index)
{
    catalogue_reader &reader = walk.reader;
    firm_info &info = walk.info;
    entry_rules rules{walk, true};
    for (bool more = reader.to_first_child(); more && !walk.stopped();
         more = reader.to_next_sibling()) {
        const xmlNode *child = reader.node();
        if (!is_element(child, "server")) {
            rules.child(child);
            continue;
        }
        if (server_index >= list_length)
            continue;
        std::optional<std::string> text = counted_text(walk);
        if (!text)
            continue;
        set_field(info.download_server[server_index], text->c_str());
        GET_NEW_FW_INFO_LOG("download_server[%d] = %s", server_index,
                            masked_url(*text).c_str());
        ++server_index;
    }
    rules.finish();
    return rules.matches();
}

// Reads the category's servers and the first entry that matches this device,
// one child of the category after the other.
int scan_category(catalogue_walk &walk, const char *category)
{
    catalogue_reader &reader = walk.reader;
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
        int matches = 0;
        if (is_element(child, "downloadServer"))
            matches = scan_download_server(walk, server_index);
        else if (is_element(child, "model"))
            matches = scan_entry(walk);
        else
            continue;
        // A document that broke off fails when it is read to its end.
        if (walk.stopped())
            return -1;
        if (matches >= matches_needed)
            return 0;
    }
    return 1;
}

} // namespace

catalogue_verdict scan_catalogue(catalogue_reader &reader, const char *url,
                                 const char *category, firm_info &info, std::size_t text_bound,
                                 const root_check &check)
{
    if (!reader.to_root()) {
        GET_NEW_FW_INFO_LOG("error: empty document %s", masked_url(url).c_str());
        return catalogue_verdict::failed;
    }
    if (xmlStrcmp(reader.node()->name, BAD_CAST "docRoot") != 0) {
        GET_NEW_FW_INFO_LOG("error: this is wrong file %s", masked_url(url).c_str());
        return catalogue_verdict::failed;
    }
    if (check && !check(*reader.node()))
        return catalogue_verdict::failed;
    const std::size_t total_bound = text_bound > SIZE_MAX / total_text_factor
                                        ? SIZE_MAX
                                        : text_bound * total_text_factor;
    catalogue_walk walk{reader, info, text_bound, total_bound};
    switch (scan_category(walk, category)) {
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
                                 std::size_t text_bound, const root_check &check)
{
    const firm_info unread = info;
    {
        updater_log_hold held{held_log_limit};
        catalogue_reader reader = open_reader();
        catalogue_verdict verdict = scan_catalogue(reader, url, category, info, text_bound, check);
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
    return scan_catalogue(reader, url, category, info, text_bound, check);
}
