// Shared declarations of check_new_firmware: the firmware record, the
// updater log writer, and the operations the two units offer each other.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Everything one run knows about the device and the latest published
// firmware. Each text is absent or a private copy owned by the record.
struct firm_info {
    std::array<std::optional<std::string>, 3> download_server;
    std::optional<std::string> display_model;
    std::optional<std::string> model;
    std::optional<std::string> version;
    std::optional<std::string> number;
    std::optional<std::string> build_number;
    std::optional<std::string> severity;
    std::optional<std::string> pub_date;
    std::optional<std::string> description;
    std::array<std::optional<std::string>, 3> download_url;
    std::optional<std::string> dest_folder;
    std::optional<std::string> update_info_url;
    std::optional<std::string> new_feature_url;
    std::optional<std::string> version_postfix;
    std::optional<std::string> fw_mask1;
    std::optional<std::string> fw_mask2;
    std::optional<std::string> fw_mask3;
    std::optional<std::string> start_time;
};

// A new record with every field absent, or null when no memory can be had.
std::unique_ptr<firm_info> new_firm_info();
// Stores a private copy of text in field, replacing what it held; a null
// text, or a copy that cannot be allocated, leaves the field absent.
void set_field(std::optional<std::string> &field, const char *text);
// Releases the record and every text it holds; null is fine. Always 0.
int free_firm_info(std::unique_ptr<firm_info> info);

// Appends one entry to the updater log, prefixed with the time, the process
// id, the function and the source line. Use it through UPDATER_LOG, or
// UPDATER_LOG_AS where a helper logs on behalf of the function it serves.
void updater_log(const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
#define UPDATER_LOG(...) updater_log(__func__, __LINE__, __VA_ARGS__)
#define UPDATER_LOG_AS(function, ...) updater_log(function, __LINE__, __VA_ARGS__)

inline constexpr const char *updater_log_path = "/var/log/updater.log";

// Check driver and its helpers.
int fw_api(const char *model, const char *display_model, const char *url,
           const char *version, const char *build, const char *dest_folder);
int has_new_fw(const char *installed, const char *published);
int Is_Alphabet_Num(const char *text);

// Download driver: ranks the servers by round trip, downloads the image into
// dest_folder with fallback and prints its name. 0 downloaded, -1 not.
int get_firmware(const firm_info &info);
// The host part of a server URL: the scheme skipped, cut at the first '/'.
std::optional<std::string> get_domain_name(const char *url);
// The index whose download URL to try next, or -1 when none qualifies.
int choose_download_index(const std::array<int, 3> &reply_time,
                          const std::array<std::optional<std::string>, 3> &download_url);

// Reads the catalogue at url into info: 0 found, 1 no entry, -1 failure.
int Get_New_Fw_Info(const char *url, firm_info *info);

// Round trip to host in milliseconds over ICMP echo, or -1.
int get_ping_reply_time(const char *host);
// Round trips to all hosts, probed at the same time, each on its own: up to
// probes echo requests, the next one a pause after a request that went
// unanswered. Per host, in order, the first round trip measured in
// milliseconds, or -1 when no request was answered.
std::vector<int> get_ping_reply_times(const std::vector<std::string> &hosts, int probes,
                                      std::chrono::microseconds pause);
