// Shared declarations of check_new_firmware: the firmware record, the
// updater log writer, the drivers and the probe.
#pragma once

#include "firm_info.h"
#include "probe/ping.h"
#include "support/updater_log.h"

#include <array>
#include <optional>
#include <string>

// Each listed server's round trip in milliseconds, as the ranking reads it.
using reply_times = std::array<int, list_length>;

// Check driver and its helpers.
int fw_api(const char *model, const char *display_model, const char *url,
           const char *version, const char *build, const char *dest_folder);
int has_new_fw(const char *installed, const char *published);
int Is_Alphabet_Num(const char *text);

// Download driver: ranks the servers by round trip, downloads the image into
// dest_folder with fallback and prints its name. 0 downloaded, -1 not.
int get_firmware(const firm_info &info);
// The host a server URL names: the scheme ("ftp", "http", "https" in any
// letter case, with "://") skipped, the authority up to the first '/', '?'
// or '#', without its user part (up to the last '@') and its port; an IPv6
// literal without its brackets and zone. Empty when there is none to probe.
std::optional<std::string> get_domain_name(const char *url);
// The index whose download URL to try next, or -1 when none qualifies.
int choose_download_index(const reply_times &reply_time,
                          const listed_texts &download_url);
// Takes the server at index out of the running after a failed attempt: its
// time goes above every usable one, so that it is never chosen again.
void retire(reply_times &reply_time, int index);

// Reads the catalogue at url into info: 0 found, 1 no entry, -1 failure.
int Get_New_Fw_Info(const char *url, firm_info *info);

