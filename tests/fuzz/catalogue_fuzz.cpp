// The catalogue reading over arbitrary documents in memory, as the program
// reads a fetched one: the streaming reader with the program's options, the
// root check and the walk of both categories with the text bound of the
// input's size, the log held back until the end. The updater log goes to
// the fuzz build's scratch file.
//
// Checked on every input: the streaming reader finds the document
// well-formed exactly when the whole-document parse does, each log entry is
// one line and carries no text longer than the input or the log's cut
// (twice that once line breaks are escaped), the whole log is within a
// small multiple of the input's size besides a constant per entry, the
// bounded text length agrees with the text that xmlNodeGetContent builds,
// and the root's attributes as a verified catalogue's check reads them are
// never longer than the input (no entity expanded), one that names an
// entity always refused.
#include "catalogue/freshness.h"
#include "catalogue/text_length.h"
#include "catalogue/walk.h"
#include "fuzz_support.h"
#include "support/c_owners.h"
#include "support/updater_log.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <cstdint>
#include <fstream>

namespace {

constexpr std::size_t elements_compared = 256;
// An entry's prefix and message around the text it carries, the length of
// a cut text included.
constexpr std::size_t entry_bytes_besides_text = 160;
// The texts of one walk add up to at most four times the input; logged,
// escaping can double them, and both categories are walked.
constexpr std::size_t log_bytes_per_input_byte = 4 * 2 * 2;

void require(bool holds, const char *what)
{
    fuzz_support::require(holds, "fuzz_catalogue", what);
}

void check_log(std::size_t input_size)
{
    std::ifstream log{updater_log_path};
    std::string line;
    std::size_t entries = 0;
    std::size_t bytes = 0;
    while (std::getline(log, line)) {
        require(line.find(") Get_New_Fw_Info ") != std::string::npos, "a log line is no entry");
        require(line.size() <= entry_bytes_besides_text + 2 * std::min(input_size, log_value_limit),
                "log entry too long");
        ++entries;
        bytes += line.size() + 1;
    }
    require(bytes <= log_bytes_per_input_byte * input_size + entry_bytes_besides_text * entries,
            "log too long for the input");
}

void check_text_lengths(const xmlNode *root, std::size_t bound)
{
    std::size_t compared = 0;
    const xmlNode *node = root;
    while (node && compared < elements_compared) {
        if (node->type == XML_ELEMENT_NODE) {
            ++compared;
            if (std::optional<std::size_t> length = text_length(node, bound)) {
                const xml_text text{xmlNodeGetContent(node)};
                require(text && std::strlen(reinterpret_cast<const char *>(text.get())) == *length,
                        "text length differs");
            }
        }
        if (node->children && node->type == XML_ELEMENT_NODE) {
            node = node->children;
            continue;
        }
        while (node != root && !node->next)
            node = node->parent;
        node = node == root ? nullptr : node->next;
    }
}

// The check a verified catalogue's root goes through, with a floor and a
// stored date; it lets the walk go on, so that the log is the walk's alone.
bool check_root_attributes(const xmlNode &root, std::size_t size)
{
    const catalogue_attributes read = root_attributes(root);
    for (const std::optional<std::string> *text :
         {&read.serial, &read.date, &read.expires, &read.name})
        require(!*text || (*text)->size() <= size, "a root attribute longer than the input");
    const freshness_verdict verdict = check_freshness(
        read, {5, 0}, "http://catalogue.test/catalogue.xml", std::chrono::system_clock::time_point{});
    require(!read.not_plain_text || verdict.why == freshness_verdict::problem::malformed,
            "a root attribute naming an entity was not refused");
    return true;
}

} // namespace

// The program's own handlers, as main sets them.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_xml_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > INT_MAX)
        return 0;
    fuzz_support::clear_log();
    const char *text = reinterpret_cast<const char *>(data);
    const int length = static_cast<int>(size);
    xml_doc doc{xmlReadMemory(text, length, "catalogue.xml", nullptr, catalogue_parse_options)};

    for (const char *category : {"storage", "surveillance"}) {
        std::unique_ptr<firm_info> info = new_firm_info();
        set_field(info->model, "ns200");
        set_field(info->display_model, "NS-200");
        auto open_reader = [&] { return catalogue_reader{text, length, "catalogue.xml"}; };
        catalogue_verdict verdict = read_catalogue(
            open_reader, "catalogue.xml", category, *info, size,
            [size](const xmlNode &root) { return check_root_attributes(root, size); });
        require((verdict != catalogue_verdict::not_well_formed) == (doc != nullptr),
                "the streaming reader and the whole-document parse disagree on well-formedness");
    }
    check_log(size);
    if (const xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr)
        check_text_lengths(root, size);
    return 0;
}
