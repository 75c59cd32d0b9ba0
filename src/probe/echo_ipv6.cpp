// The IPv6 family: ICMPv6 echo over AF_INET6 sockets. The kernel computes
// the ICMPv6 checksum, over the pseudo-header only it knows, on raw and
// datagram sockets alike, and hands over the message without the IPv6
// header on both.
#include "probe/echo_family.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace probe_detail {

namespace {

constexpr std::uint8_t icmpv6_echo_request = 128;
constexpr std::uint8_t icmpv6_echo_reply = 129;

// The checksum stays zero for the kernel to fill in.
void seal_request(echo_request &) {}

int raw_header_length(const std::uint8_t *)
{
    return 0;
}

void filter_replies(int fd)
{
    // Not fatal, as for IPv4: the reading skips what the filter would.
    icmp6_filter echo_replies_only{};
    ICMP6_FILTER_SETBLOCKALL(&echo_replies_only);
    ICMP6_FILTER_SETPASS(icmpv6_echo_reply, &echo_replies_only);
    (void)setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &echo_replies_only,
                     sizeof echo_replies_only);
}

sockaddr_in6 ipv6_of(const sockaddr_storage &address)
{
    return socket_address_at<sockaddr_in6>(&address);
}

peer_address address_of(const sockaddr_in6 &found)
{
    sockaddr_in6 host{};
    host.sin6_family = AF_INET6;
    host.sin6_addr = found.sin6_addr;
    // A link-local address the resolver found keeps its interface.
    host.sin6_scope_id = found.sin6_scope_id;
    return peer_at(ipv6_echo, host);
}

std::optional<peer_address> literal_address(const std::string &host)
{
    sockaddr_in6 address{};
    if (inet_pton(AF_INET6, host.c_str(), &address.sin6_addr) != 1)
        return std::nullopt;
    return address_of(address);
}

std::optional<peer_address> found_address(const sockaddr *address, socklen_t length)
{
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in6)))
        return std::nullopt;
    return address_of(socket_address_at<sockaddr_in6>(address));
}

bool same_host(const peer_address &host, const sockaddr_storage &from)
{
    const in6_addr source = ipv6_of(from).sin6_addr;
    const in6_addr probed = ipv6_of(host.where).sin6_addr;
    return std::memcmp(&source, &probed, sizeof source) == 0;
}

std::uint16_t local_port(const sockaddr_storage &local)
{
    return ntohs(ipv6_of(local).sin6_port);
}

} // namespace

const echo_family ipv6_echo = {
    AF_INET6,
    "ipv6-icmp",
    icmpv6_echo_request,
    icmpv6_echo_reply,
    seal_request,
    raw_header_length,
    filter_replies,
    literal_address,
    found_address,
    same_host,
    local_port,
};

} // namespace probe_detail
