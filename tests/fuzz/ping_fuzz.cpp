// The probe's reply parser and checksum over arbitrary bytes, both private
// to the probe's folder and reached through its private headers, and the
// host the probe is handed for a server URL of the same bytes.
#include "check_new_firmware.h"
#include "probe/echo_family.h"
#include "probe/echo_ipv4.h"
#include "probe/echo_message.h"

#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace probe_detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 65535)
        return 0;
    // An exact copy, so that the sanitizer sees any read past the datagram.
    const std::vector<std::uint8_t> datagram(data, data + size);
    // Read as a raw IPv4 socket hands it over (IPv4 header first) and as a
    // datagram socket does (none), with the identifier of either kind.
    for (bool with_ip_header : {true, false}) {
        for (std::uint16_t identifier : {process_identifier(), std::uint16_t{0}}) {
            timeval sent{};
            if (unpack(ipv4_echo, datagram.data(), static_cast<int>(size), with_ip_header,
                       identifier, sent) != 0)
                continue;
            timeval now{};
            if (!read_clock(now))
                return 0;
            tv_sub(now, sent);
        }
    }
    // ICMPv6: no IP header in front on either socket kind.
    for (std::uint16_t identifier : {process_identifier(), std::uint16_t{0}}) {
        timeval sent{};
        if (unpack(ipv6_echo, datagram.data(), static_cast<int>(size), true, identifier, sent) == 0)
            fuzz_support::require(size >= 8 && datagram[0] == 129, "fuzz_ping",
                                  "an ICMPv6 message other than an echo reply taken");
    }

    // Data followed by its own checksum (after a zero byte when its length
    // is odd) sums to zero: what the receiver of a request checks.
    std::vector<std::uint8_t> checked(datagram);
    if (checked.size() % 2 != 0)
        checked.push_back(0);
    const std::uint16_t checksum = cal_chksum(datagram.data(), static_cast<int>(size));
    checked.resize(checked.size() + 2);
    std::memcpy(&checked[checked.size() - 2], &checksum, sizeof checksum);
    fuzz_support::require(cal_chksum(checked.data(), static_cast<int>(checked.size())) == 0,
                          "fuzz_ping", "checksum does not verify");

    // A host holds no user part, no bracket and no port: no '@', '[' or
    // ']', and never exactly one ':' (more are an IPv6 literal's).
    const std::string url(datagram.begin(), std::find(datagram.begin(), datagram.end(), 0));
    if (const std::optional<std::string> host = get_domain_name(url.c_str())) {
        fuzz_support::require(host->find_first_of("@[]") == std::string::npos, "fuzz_ping",
                              "host holds '@' or a bracket");
        fuzz_support::require(std::count(host->begin(), host->end(), ':') != 1, "fuzz_ping",
                              "host holds a port");
        fuzz_support::require(url.find(*host) != std::string::npos, "fuzz_ping",
                              "host is not part of the URL");
    }
    return 0;
}
