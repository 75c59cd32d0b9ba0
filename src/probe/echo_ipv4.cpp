// The IPv4 family: ICMP echo over AF_INET sockets.
#include "probe/echo_ipv4.h"

#include <arpa/inet.h>
#include <netinet/in.h>
// After netinet/in.h, whose definitions it then leaves alone.
#include <linux/icmp.h>
#include <sys/socket.h>

#include <cstring>

namespace probe_detail {

std::uint16_t cal_chksum(const std::uint8_t *data, int length)
{
    std::uint32_t sum = 0;
    int left = length;
    const std::uint8_t *p = data;
    while (left > 1) {
        std::uint16_t word;
        std::memcpy(&word, p, sizeof word);
        sum += word;
        p += 2;
        left -= 2;
    }
    if (left == 1) {
        const std::uint8_t last[2] = {*p, 0};
        std::uint16_t word;
        std::memcpy(&word, last, sizeof word);
        sum += word;
    }
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

namespace {

constexpr std::uint8_t icmp_echo_request = 8;
constexpr std::uint8_t icmp_echo_reply = 0;

void seal_request(echo_request &packet)
{
    // Stored as computed: the one's complement sum comes out right in
    // either byte order.
    const std::uint16_t checksum = cal_chksum(packet.data(), echo_request_length);
    std::memcpy(&packet[2], &checksum, sizeof checksum);
}

// The IPv4 header's own length, from its first byte.
int raw_header_length(const std::uint8_t *datagram)
{
    return (datagram[0] & 0x0f) * 4;
}

void filter_replies(int fd)
{
    // Not fatal: a raw socket is then handed every ICMP message the host
    // receives, and the reading skips them itself. Emulators that run the
    // program for another architecture may not know the option.
    icmp_filter echo_replies_only{};
    echo_replies_only.data = ~(1u << ICMP_ECHOREPLY);
    (void)setsockopt(fd, SOL_RAW, ICMP_FILTER, &echo_replies_only, sizeof echo_replies_only);
}

peer_address address_of(const in_addr &address)
{
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_addr = address;
    return peer_at(ipv4_echo, host);
}

sockaddr_in ipv4_of(const sockaddr_storage &address)
{
    return socket_address_at<sockaddr_in>(&address);
}

// inet_addr answers INADDR_NONE for text that is no address, and also for
// "255.255.255.255"; both go on to the name lookup.
std::optional<peer_address> dotted_address(const std::string &host)
{
    in_addr address{};
    address.s_addr = inet_addr(host.c_str());
    if (address.s_addr == INADDR_NONE)
        return std::nullopt;
    return address_of(address);
}

std::optional<peer_address> found_address(const sockaddr *address, socklen_t length)
{
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return std::nullopt;
    return address_of(socket_address_at<sockaddr_in>(address).sin_addr);
}

bool same_host(const peer_address &host, const sockaddr_storage &from)
{
    return ipv4_of(from).sin_addr.s_addr == ipv4_of(host.where).sin_addr.s_addr;
}

std::uint16_t local_port(const sockaddr_storage &local)
{
    return ntohs(ipv4_of(local).sin_port);
}

} // namespace

const echo_family ipv4_echo = {
    AF_INET,
    "icmp",
    icmp_echo_request,
    icmp_echo_reply,
    seal_request,
    raw_header_length,
    filter_replies,
    dotted_address,
    found_address,
    same_host,
    local_port,
};

} // namespace probe_detail
