// The program's catalogue reading against the whole-document parse, over
// arbitrary documents in memory. The program's side is its own path with
// the fetch left out: the streaming reader, the walk, the log held back
// until the document has been read to its end. The other side parses the
// document whole with xmlReadMemory and the same options, refuses it when
// that fails, and otherwise walks the tree with the same walk code, logging
// as it goes. For a storage and a Surveillance URL the two must give the
// same verdict, the same record, field by field, and the same log entries;
// the first difference stops the run with both sides printed. The program's
// side reads the document twice: in the parser's own pieces of 512 bytes,
// and in pieces of a size from 1 to 600 that the input picks.
#include "catalogue/walk.h"
#include "fuzz_support.h"
#include "support/c_owners.h"
#include "support/updater_log.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *document_url = "catalogue.xml";

struct catalogue_url {
    const char *url;
    const char *category;
};

// The category follows from the URL as the check driver picks it.
constexpr catalogue_url urls[] = {
    {"http://192.0.2.1/fw/catalogue.xml", "storage"},
    {"http://192.0.2.1/Surveillance/catalogue.xml", "surveillance"},
};

// What one side made of the document.
struct reading {
    catalogue_verdict verdict = catalogue_verdict::not_well_formed;
    std::unique_ptr<firm_info> info;
    // Each entry from its function's name on, without time and process.
    std::vector<std::string> log;
};

struct text_field {
    const char *name;
    std::optional<std::string> firm_info::*field;
};

constexpr text_field text_fields[] = {
    {"display_model", &firm_info::display_model},
    {"model", &firm_info::model},
    {"version", &firm_info::version},
    {"number", &firm_info::number},
    {"build_number", &firm_info::build_number},
    {"severity", &firm_info::severity},
    {"pub_date", &firm_info::pub_date},
    {"description", &firm_info::description},
    {"dest_folder", &firm_info::dest_folder},
    {"update_info_url", &firm_info::update_info_url},
    {"new_feature_url", &firm_info::new_feature_url},
    {"version_postfix", &firm_info::version_postfix},
    {"fw_mask1", &firm_info::fw_mask1},
    {"fw_mask2", &firm_info::fw_mask2},
    {"fw_mask3", &firm_info::fw_mask3},
    {"start_time", &firm_info::start_time},
    {"sha256", &firm_info::sha256},
    {"size", &firm_info::size},
};

struct list_field {
    const char *name;
    listed_texts firm_info::*field;
};

constexpr list_field list_fields[] = {
    {"download_server", &firm_info::download_server},
    {"download_url", &firm_info::download_url},
};

std::unique_ptr<firm_info> device_record()
{
    std::unique_ptr<firm_info> info = new_firm_info();
    if (!info)
        std::abort();
    set_field(info->model, "ns200");
    set_field(info->display_model, "NS-200");
    return info;
}

std::vector<std::string> take_log()
{
    std::vector<std::string> entries;
    {
        std::ifstream log{updater_log_path};
        for (std::string line; std::getline(log, line);) {
            std::size_t after_pid = line.find(") ");
            entries.push_back(after_pid == std::string::npos ? line : line.substr(after_pid + 2));
        }
    }
    fuzz_support::clear_log();
    return entries;
}

reading streamed(const char *text, int length, const catalogue_url &url, std::size_t piece_size)
{
    reading side;
    side.info = device_record();
    auto open_reader = [&] { return catalogue_reader{text, length, document_url, piece_size}; };
    side.verdict = read_catalogue(open_reader, url.url, url.category, *side.info,
                                  static_cast<std::size_t>(length));
    side.log = take_log();
    return side;
}

reading parsed_whole(xmlDoc *doc, std::size_t size, const catalogue_url &url)
{
    reading side;
    side.info = device_record();
    if (doc) {
        catalogue_reader reader{*doc};
        side.verdict = scan_catalogue(reader, url.url, url.category, *side.info, size);
        if (!reader.read_to_end())
            side.log.push_back("(the walk over the parsed document broke off)");
    }
    std::vector<std::string> log = take_log();
    side.log.insert(side.log.begin(), log.begin(), log.end());
    return side;
}

const char *verdict_name(catalogue_verdict verdict)
{
    switch (verdict) {
    case catalogue_verdict::found:
        return "found";
    case catalogue_verdict::no_entry:
        return "no entry";
    case catalogue_verdict::failed:
        return "failed";
    case catalogue_verdict::not_well_formed:
        return "not well-formed";
    }
    return "?";
}

std::string shown(const std::optional<std::string> &text)
{
    if (!text)
        return "(absent)";
    std::string out = "\"";
    for (unsigned char c : *text) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out + "\"";
}

// Every field and entry, one per line, so that two sides compare line by
// line and print as they stand.
std::vector<std::string> described(const reading &side)
{
    std::vector<std::string> lines = {std::string("verdict: ") + verdict_name(side.verdict)};
    for (const text_field &f : text_fields)
        lines.push_back(std::string(f.name) + ": " + shown((*side.info).*f.field));
    for (const list_field &f : list_fields)
        for (int i = 0; i < list_length; ++i)
            lines.push_back(std::string(f.name) + "[" + std::to_string(i) +
                            "]: " + shown(((*side.info).*f.field)[i]));
    lines.push_back(std::string("signed_catalogue: ") + (side.info->signed_catalogue ? "yes" : "no"));
    for (const std::string &entry : side.log)
        lines.push_back("log: " + shown(entry));
    return lines;
}

void compare(const reading &program, const reading &whole, const catalogue_url &url,
             std::size_t piece_size)
{
    const std::vector<std::string> left = described(program);
    const std::vector<std::string> right = described(whole);
    if (left == right)
        return;
    std::size_t first = 0;
    while (first < left.size() && first < right.size() && left[first] == right[first])
        ++first;
    // Lines that differ from the other side's line at the same place are
    // marked with '!'.
    auto print = [](std::ostringstream &out, const std::vector<std::string> &side,
                    const std::vector<std::string> &other) {
        for (std::size_t i = 0; i < side.size(); ++i)
            out << (i < other.size() && other[i] == side[i] ? "  " : "! ") << side[i] << '\n';
    };
    std::ostringstream report;
    report << "fuzz_catalogue_differential: the program's reading and the whole-document "
              "parse differ for "
           << url.url << " in pieces of " << piece_size << " bytes from line " << first + 1
           << " on\n-- program (streaming reader):\n";
    print(report, left, right);
    report << "-- whole-document parse:\n";
    print(report, right, left);
    std::cerr << report.str();
    std::abort();
}

// Set when a parse met bytes that its encoder could not convert.
bool conversion_failed = false;

void note_conversion_failure(void *, xmlErrorPtr error)
{
    if (error && (error->domain == XML_FROM_I18N ||
                  (error->domain == XML_FROM_IO && error->code == XML_IO_ENCODER)))
        conversion_failed = true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_xml_messages();
    // Messages still go nowhere; the ones that say a conversion failed are
    // noted first.
    xmlSetStructuredErrorFunc(nullptr, note_conversion_failure);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > INT_MAX)
        return 0;
    take_log();
    const char *text = reinterpret_cast<const char *>(data);
    const int length = static_cast<int>(size);
    conversion_failed = false;
    xml_doc doc{xmlReadMemory(text, length, document_url, nullptr, catalogue_parse_options)};
    // Known and left: where libxml2's encoder (iconv, for a declared
    // encoding such as Shift_JIS or UTF-7) cannot convert some bytes, the
    // whole-document parse takes that as the end of its input, and the
    // streaming reader's push parser as an error. Such documents are not
    // compared.
    if (conversion_failed)
        return 0;
    // The input picks a piece size from its bytes, so that mutations try
    // every size.
    std::size_t hash = 0;
    for (std::size_t i = 0; i < size; ++i)
        hash = hash * 31 + data[i];
    const std::size_t piece_sizes[] = {catalogue_input::default_piece_size, 1 + hash % 600};
    for (const catalogue_url &url : urls) {
        reading whole = parsed_whole(doc.get(), size, url);
        for (std::size_t piece_size : piece_sizes)
            compare(streamed(text, length, url, piece_size), whole, url, piece_size);
    }
    return 0;
}
