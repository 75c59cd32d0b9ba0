// The ICMPv6 family: its echo request, the answers it takes, its addresses.
#include "probe/echo_family.h"
#include "probe/echo_message.h"
#include "probe/echo_probe.h"
#include "probe/host_address.h"

#include "probe_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

using namespace probe_detail;
using namespace probe_test_support;

TEST(Icmpv6Pack, BuildsTheEchoRequestAndLeavesTheChecksumToTheKernel)
{
    echo_request packet;
    packet.fill(0xa5);
    const timeval before = monotonic_now();
    ASSERT_EQ(pack(ipv6_echo, 0x10203, packet), 64);
    const timeval after = monotonic_now();

    const unsigned pid = static_cast<unsigned>(getpid());
    EXPECT_EQ(packet[0], 128);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(packet[2], 0);
    EXPECT_EQ(packet[3], 0);
    EXPECT_EQ(packet[4], (pid >> 8) & 0xff);
    EXPECT_EQ(packet[5], pid & 0xff);
    EXPECT_EQ(packet[6], 0x02);
    EXPECT_EQ(packet[7], 0x03);
    for (int i = 24; i < 64; ++i)
        EXPECT_EQ(packet[i], 0) << "padding byte " << i;
    timeval sent{};
    sent.tv_sec = static_cast<time_t>(int64_at(&packet[8]));
    sent.tv_usec = static_cast<suseconds_t>(int64_at(&packet[16]));
    EXPECT_GE(sent.tv_usec, 0);
    EXPECT_LT(sent.tv_usec, 1000000);
    EXPECT_TRUE(not_later(before, sent) && not_later(sent, after));
}

struct received {
    std::array<std::uint8_t, 64> buffer{};
    int count = 0;
};

// An ICMPv6 message as either socket kind delivers it, with no IPv6 header,
// cut to count bytes.
received message(int type, std::uint16_t identifier, int count,
                 std::int64_t seconds = echoed_seconds)
{
    received r;
    r.buffer.fill(0x5a);
    r.buffer[0] = static_cast<std::uint8_t>(type);
    r.buffer[1] = 0;
    const std::uint16_t id = htons(identifier);
    std::memcpy(&r.buffer[4], &id, 2);
    r.buffer[6] = 0;
    r.buffer[7] = 1;
    std::memcpy(&r.buffer[8], &seconds, 8);
    std::memcpy(&r.buffer[16], &echoed_microseconds, 8);
    r.count = count;
    return r;
}

TEST(Icmpv6Unpack, TakesOnlyTheEchoReplyWithItsIdentifier)
{
    struct row {
        const char *name;
        received datagram;
        int expected;
    };
    const row rows[] = {
        {"echo reply", message(129, own, 64), 0},
        {"echo reply, header just complete", message(129, own, 8), 0},
        {"one byte short of the header", message(129, own, 7), -1},
        {"empty", message(129, own, 0), -1},
        {"echo request", message(128, own, 64), -1},
        {"destination unreachable", message(1, own, 64), -1},
        {"packet too big", message(2, own, 64), -1},
        {"time exceeded", message(3, own, 64), -1},
        {"neighbour advertisement", message(136, own, 64), -1},
        {"IPv4's echo reply type", message(0, own, 64), -1},
        {"another identifier", message(129, own + 1, 64), -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Raw or datagram: no IPv6 header comes first on either.
        for (bool raw : {true, false}) {
            timeval sent{};
            sent.tv_sec = -7;
            ASSERT_EQ(unpack(ipv6_echo, r.datagram.buffer.data(), r.datagram.count, raw, own, sent),
                      r.expected);
            if (r.expected == 0 && r.datagram.count == 64) {
                EXPECT_EQ(sent.tv_sec, static_cast<time_t>(echoed_seconds));
                EXPECT_EQ(sent.tv_usec, static_cast<suseconds_t>(echoed_microseconds));
            }
        }
    }
}

sockaddr_storage stored(const char *text)
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text, &address.sin6_addr) != 1)
        std::abort();
    sockaddr_storage storage{};
    std::memcpy(&storage, &address, sizeof address);
    return storage;
}

TEST(Icmpv6Answers, OnlyTheReplyFromTheProbedHostToTheRequestOut)
{
    echo_probe probe;
    const std::optional<peer_address> address = literal_address("2001:db8::12");
    ASSERT_TRUE(address.has_value());
    ASSERT_EQ(address->family, &ipv6_echo);
    take_address(probe, *address);
    probe.socket_of(ipv6_echo).identifier = own;
    probe.socket_of(ipv6_echo).raw = true;
    probe.sent = send_time_at(message(129, own, 64).buffer.data() + 8);
    EXPECT_TRUE(answers(probe, message(129, own, 64).buffer.data(), 64, stored("2001:db8::12")));
    EXPECT_FALSE(answers(probe, message(129, own, 64).buffer.data(), 64, stored("2001:db8::22")));
    EXPECT_FALSE(answers(probe, message(129, own, 64, echoed_seconds - 11).buffer.data(), 64,
                         stored("2001:db8::12")));
    EXPECT_FALSE(answers(probe, message(1, own, 64).buffer.data(), 64, stored("2001:db8::12")));
}

TEST(Icmpv6Address, LiteralsOfEitherFamilyAndTheirOrder)
{
    const std::optional<peer_address> ipv6 = literal_address("2001:db8::5");
    ASSERT_TRUE(ipv6.has_value());
    EXPECT_EQ(ipv6->family, &ipv6_echo);
    EXPECT_EQ(ipv6->length, static_cast<socklen_t>(sizeof(sockaddr_in6)));
    sockaddr_in6 read{};
    std::memcpy(&read, &ipv6->where, sizeof read);
    EXPECT_EQ(read.sin6_family, AF_INET6);
    EXPECT_EQ(read.sin6_port, 0);
    char text[INET6_ADDRSTRLEN] = {};
    ASSERT_NE(inet_ntop(AF_INET6, &read.sin6_addr, text, sizeof text), nullptr);
    EXPECT_STREQ(text, "2001:db8::5");

    const std::optional<peer_address> ipv4 = literal_address("192.0.2.18");
    ASSERT_TRUE(ipv4.has_value());
    EXPECT_EQ(ipv4->family, &ipv4_echo);
    // An IPv4-mapped IPv6 address stays an IPv6 one.
    const std::optional<peer_address> mapped = literal_address("::ffff:192.0.2.18");
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(mapped->family, &ipv6_echo);
    EXPECT_FALSE(literal_address("[2001:db8::5]").has_value());
    EXPECT_FALSE(literal_address("2001:db8::5%eth0").has_value());
    EXPECT_EQ(family_of(AF_INET6), &ipv6_echo);
    EXPECT_EQ(family_of(AF_INET), &ipv4_echo);
}

} // namespace
