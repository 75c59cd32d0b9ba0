// Shared declarations of check_new_firmware: the firmware record, the
// updater log writer, and the operations the two units offer each other.
#pragma once

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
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
    // The image's SHA-256 as the catalogue writes it, checked only when
    // the image is downloaded.
    std::optional<std::string> sha256;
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
//
// Text arguments come from outside (the catalogue, the command line) and
// go in with CR and LF written as \r and \n, so that no value can forge an
// entry; the format's own text is written as it stands.
#define UPDATER_LOG(...) UPDATER_LOG_AS(__func__, __VA_ARGS__)
#define UPDATER_LOG_AS(function, ...)                                                      \
    ((void)sizeof(updater_log_format_check(__VA_ARGS__)),                                  \
     updater_log(function, __LINE__, __VA_ARGS__))

// Writes one entry whose arguments are ready to go in. Its format was
// checked where the entry is logged, by updater_log_format_check, which is
// never defined or called.
void updater_log_entry(const char *function, int line, const char *format, ...);
int updater_log_format_check(const char *format, ...) __attribute__((format(printf, 1, 2)));

// text with CR and LF written as \r and \n; null as glibc prints it.
std::string log_escaped(const char *text);

namespace updater_log_detail {
template <typename T>
auto prepared(const T &value)
{
    if constexpr (std::is_convertible_v<const T &, const char *>)
        return log_escaped(value);
    else
        return value;
}
inline const char *passed(const std::string &text) { return text.c_str(); }
template <typename T>
T passed(T value)
{
    return value;
}
} // namespace updater_log_detail

template <typename... Args>
void updater_log(const char *function, int line, const char *format, const Args &...args)
{
    using namespace updater_log_detail;
    // The escaped copies live until the entry is written.
    updater_log_entry(function, line, format, passed(prepared(args))...);
}

// The fuzz build sends the log to a scratch file of its own.
#ifndef CNF_UPDATER_LOG_PATH
#define CNF_UPDATER_LOG_PATH "/var/log/updater.log"
#endif
inline constexpr const char *updater_log_path = CNF_UPDATER_LOG_PATH;

// While a hold lives, the entries its thread logs are kept back instead of
// written: release() writes them in order, each with its own function and
// line, and whatever is still held when the hold goes is dropped. At most
// limit bytes are held; past that everything held is dropped and further
// entries too, and overflowed() says so, so that the caller can produce them
// again.
class updater_log_hold {
public:
    explicit updater_log_hold(std::size_t limit);
    updater_log_hold(const updater_log_hold &) = delete;
    updater_log_hold &operator=(const updater_log_hold &) = delete;
    ~updater_log_hold();

    bool overflowed() const { return overflowed_; }
    void release();

private:
    friend void updater_log_entry(const char *function, int line, const char *format, ...);
    void hold(const char *function, int line, const char *format, va_list args);

    struct entry {
        const char *function;
        int line;
        std::string message;
    };
    std::vector<entry> entries_;
    std::size_t limit_;
    std::size_t size_ = 0;
    bool overflowed_ = false;
    updater_log_hold *outer_;
};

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
