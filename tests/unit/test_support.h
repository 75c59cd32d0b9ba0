// What the unit tests share: the updater log read back, whether the tests
// run under an emulator, an owner for a parsed document, and a folder of
// their own.
#pragma once

#include "catalogue/reader.h"
#include "support/c_owners.h"
#include "support/updater_log.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

// The whole updater log as written.
inline std::string log_text()
{
    std::ifstream log{updater_log_path};
    std::ostringstream text;
    text << log.rdbuf();
    return text.str();
}

// "function line: message" of each entry, without the time and process id.
inline std::vector<std::string> log_entries()
{
    std::ifstream log{updater_log_path};
    std::vector<std::string> entries;
    std::string line;
    while (std::getline(log, line))
        entries.push_back(line.substr(line.find(") ") + 2));
    return entries;
}

// The message of each entry, without its prefix.
inline std::vector<std::string> log_messages()
{
    std::ifstream log{updater_log_path};
    std::vector<std::string> messages;
    std::string line;
    while (std::getline(log, line)) {
        std::size_t colon = line.find(": ");
        messages.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return messages;
}

// The emulator the tests run under in a cross build, or null.
inline const char *emulator()
{
    const char *name = std::getenv("CNF_EMULATOR");
    return name && *name ? name : nullptr;
}

// A whole-document parse with the catalogue's options; null when not
// well-formed.
inline xml_doc parse_document(const std::string &xml)
{
    return xml_doc{xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "test.xml", nullptr,
                                 catalogue_parse_options)};
}

// A fresh folder /tmp/PREFIX-XXXXXX, removed with all it holds when its
// owner goes (without a shell).
class temporary_folder {
public:
    explicit temporary_folder(const std::string &prefix)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()))
            path_ = pattern;
        else
            ADD_FAILURE() << "no temporary folder " << pattern;
    }
    temporary_folder(const temporary_folder &) = delete;
    temporary_folder &operator=(const temporary_folder &) = delete;
    ~temporary_folder()
    {
        std::error_code ignored; // the sandbox's /tmp goes with the run anyway
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace test_support
