// What the probe's address families differ in: the echo request and its
// answer, the socket kinds, and the addresses. The probing loop speaks to
// each family through its table; each family keeps its table in a file of
// its own (echo_ipv4.cpp, echo_ipv6.cpp). Private to the probe.
#pragma once

#include "probe/echo_message.h"

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace probe_detail {

struct echo_family;

// A host's address in one of the families, as connect() takes it.
struct peer_address {
    const echo_family *family = nullptr;
    sockaddr_storage where{};
    socklen_t length = 0;

    const sockaddr *as_sockaddr() const { return reinterpret_cast<const sockaddr *>(&where); }
};

// A family's socket address (sockaddr_in, sockaddr_in6) copied out of what
// where points to, which holds one at least.
template <typename Address>
Address socket_address_at(const void *where)
{
    Address address{};
    std::memcpy(&address, where, sizeof address);
    return address;
}

// The peer address that is host, a socket address of family's.
template <typename Address>
peer_address peer_at(const echo_family &family, const Address &host)
{
    peer_address peer;
    peer.family = &family;
    std::memcpy(&peer.where, &host, sizeof host);
    peer.length = sizeof host;
    return peer;
}

struct echo_family {
    // The sockets' domain (AF_INET, AF_INET6).
    int domain;
    // The protocol's entry in the protocols database ("icmp", "ipv6-icmp").
    const char *protocol_name;
    std::uint8_t request_type;
    std::uint8_t reply_type;
    // Completes a request written with a zero checksum.
    void (*seal_request)(echo_request &packet);
    // Bytes that a raw socket hands over in front of the echo message, read
    // from a datagram of at least one byte.
    int (*raw_header_length)(const std::uint8_t *datagram);
    // Lets only echo replies through to a raw socket, where the system can.
    void (*filter_replies)(int fd);
    // The address when the host is written as one of the family's.
    std::optional<peer_address> (*literal)(const std::string &host);
    // The address a name lookup found, of the family's domain; nothing when
    // it is too short.
    std::optional<peer_address> (*found)(const sockaddr *address, socklen_t length);
    // True when from, a datagram's source, is host.
    bool (*same_host)(const peer_address &host, const sockaddr_storage &from);
    // The port of a socket's local address.
    std::uint16_t (*local_port)(const sockaddr_storage &local);
};

extern const echo_family ipv4_echo;
extern const echo_family ipv6_echo;

// Every family the probe speaks, in the order a literal address is tried.
// Each host has a socket of each family.
inline constexpr std::array<const echo_family *, 2> echo_families{&ipv4_echo, &ipv6_echo};

// The domain a name lookup asks for: the families above, AF_UNSPEC for more
// than one.
constexpr int lookup_domain = AF_UNSPEC;

// The family of a socket domain, or nothing for one the probe does not speak.
const echo_family *family_of(int domain);

// The request of sequence number sequence: its length, or -1 when the
// clock cannot be read.
int pack(const echo_family &family, int sequence, echo_request &buffer);

// Reads one datagram as its socket delivered it, raw or datagram: 0 and
// the echoed send time for an echo reply carrying identifier; -1 for
// anything else.
int unpack(const echo_family &family, const std::uint8_t *buffer, int count, bool raw,
           std::uint16_t identifier, timeval &sent);

} // namespace probe_detail
