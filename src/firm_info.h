// The firmware record: everything one run knows about the device and the
// latest published firmware.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

// A catalogue entry lists up to three download servers and three download
// URLs, which the ranking pairs by position.
inline constexpr int list_length = 3;
using listed_texts = std::array<std::optional<std::string>, list_length>;

// Each text is absent or a private copy owned by the record.
struct firm_info {
    listed_texts download_server;
    std::optional<std::string> display_model;
    std::optional<std::string> model;
    std::optional<std::string> version;
    std::optional<std::string> number;
    std::optional<std::string> build_number;
    std::optional<std::string> severity;
    std::optional<std::string> pub_date;
    std::optional<std::string> description;
    listed_texts download_url;
    std::optional<std::string> dest_folder;
    std::optional<std::string> update_info_url;
    std::optional<std::string> new_feature_url;
    std::optional<std::string> version_postfix;
    std::optional<std::string> fw_mask1;
    std::optional<std::string> fw_mask2;
    std::optional<std::string> fw_mask3;
    std::optional<std::string> start_time;
    // The image's SHA-256 as the catalogue writes it, checked only when
    // the image is downloaded.
    std::optional<std::string> sha256;
    // The image's length in bytes as the catalogue writes it, checked only
    // when the image is downloaded.
    std::optional<std::string> size;
    // The catalogue's signature was verified by a trusted key: an image is
    // then downloaded only against a published sha256.
    bool signed_catalogue = false;
};

// A new record with every field absent.
std::unique_ptr<firm_info> new_firm_info();
// Stores a private copy of text in field, replacing what it held; a null
// text leaves the field absent.
void set_field(std::optional<std::string> &field, const char *text);
// Releases the record and every text it holds; null is fine. Always 0.
int free_firm_info(std::unique_ptr<firm_info> info);

// The field's text, or "" when it is absent.
const char *text_or_empty(const std::optional<std::string> &field);
