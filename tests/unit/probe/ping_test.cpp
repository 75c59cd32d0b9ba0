// Unit tests of the ICMP echo probe and its helpers, which are private to
// the probe's folder and reached through its private headers.
#include "probe/ping.h"

#include "probe/echo_family.h"
#include "probe/echo_ipv4.h"
#include "probe/echo_message.h"
#include "probe/echo_probe.h"
#include "probe/host_address.h"

#include "probe_test_support.h"
#include "support/c_owners.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
// After netinet/in.h, whose definitions it then leaves alone.
#include <linux/icmp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <initializer_list>
#include <utility>
#include <string>
#include <vector>

namespace {

using namespace probe_detail;
using namespace probe_test_support;

// Set when the tests run under qemu-user, which passes ICMP_FILTER on to the
// kernel but cannot read it back, and under which a plain fork can hang.
bool emulated()
{
    return test_support::emulator() != nullptr;
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The two bytes of a checksum as it lands in the packet.
std::array<std::uint8_t, 2> as_stored(std::uint16_t checksum)
{
    std::array<std::uint8_t, 2> out{};
    std::memcpy(out.data(), &checksum, sizeof checksum);
    return out;
}

// value as read back when only its first n bytes in memory arrived.
std::int64_t first_bytes(std::int64_t value, int n)
{
    std::uint8_t raw[8] = {};
    std::memcpy(raw, &value, static_cast<std::size_t>(n));
    return int64_at(raw);
}

int open_descriptors()
{
    int count = 0;
    const dir_owner dir{opendir("/proc/self/fd")};
    if (!dir)
        return -1;
    while (readdir(dir.get()) != nullptr)
        ++count;
    return count;
}

TEST(CalChksum, KnownVectors)
{
    struct row {
        const char *name;
        std::vector<std::uint8_t> data;
        std::array<std::uint8_t, 2> expected;
    };
    const row rows[] = {
        {"example of RFC 1071", bytes({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), {0x22, 0x0d}},
        {"odd length pads the last byte with zero", bytes({0x00, 0x01, 0xf2}), {0x0d, 0xfe}},
        {"carry of the first fold folded again", bytes({0xff, 0xff, 0xff, 0xff, 0x01, 0x00}), {0xfe, 0xff}},
        {"zeros", std::vector<std::uint8_t>(64, 0), {0xff, 0xff}},
        {"nothing", {}, {0xff, 0xff}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(as_stored(cal_chksum(r.data.data(), static_cast<int>(r.data.size()))), r.expected);
    }
}

TEST(Pack, BuildsTheEchoRequest)
{
    echo_request packet;
    packet.fill(0xa5);

    const timeval before = monotonic_now();
    ASSERT_EQ(pack(ipv4_echo, 0, packet), 64);
    const timeval after = monotonic_now();

    const unsigned pid = static_cast<unsigned>(getpid());
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(packet[4], (pid >> 8) & 0xff);
    EXPECT_EQ(packet[5], pid & 0xff);
    EXPECT_EQ(packet[6], 0);
    EXPECT_EQ(packet[7], 0);
    for (int i = 24; i < 64; ++i)
        EXPECT_EQ(packet[i], 0) << "padding byte " << i;

    // The send time comes from the monotonic clock, seconds then
    // microseconds, in the host's byte order.
    timeval sent{};
    sent.tv_sec = static_cast<time_t>(int64_at(&packet[8]));
    sent.tv_usec = static_cast<suseconds_t>(int64_at(&packet[16]));
    EXPECT_GE(sent.tv_usec, 0);
    EXPECT_LT(sent.tv_usec, 1000000);
    EXPECT_TRUE(not_later(before, sent) && not_later(sent, after))
        << "send time " << sent.tv_sec << "." << sent.tv_usec << " not within "
        << before.tv_sec << "." << before.tv_usec << " .. " << after.tv_sec << "." << after.tv_usec;

    EXPECT_EQ(cal_chksum(packet.data(), 64), 0) << "the request does not verify";
    echo_request unsummed = packet;
    unsummed[2] = 0;
    unsummed[3] = 0;
    EXPECT_EQ(as_stored(cal_chksum(unsummed.data(), 64)), (std::array<std::uint8_t, 2>{packet[2], packet[3]}));
}

TEST(Pack, SequenceNumberIsItsLow16BitsInNetworkOrder)
{
    echo_request packet{};
    ASSERT_EQ(pack(ipv4_echo, 0x12345, packet), 64);
    EXPECT_EQ(packet[6], 0x23);
    EXPECT_EQ(packet[7], 0x45);
    EXPECT_EQ(cal_chksum(packet.data(), 64), 0);
}

struct received {
    std::array<std::uint8_t, 64> buffer;
    int count;
};

// An answer as a socket delivers it: on a raw socket an IPv4 header of
// header_length bytes comes first, on a datagram socket (header_length 0)
// the ICMP message alone. It echoes the request, cut to count bytes; bytes
// past count are filled with junk that must not be read.
received answer(int header_length, int type, std::uint16_t identifier, int count,
                std::int64_t seconds = echoed_seconds)
{
    std::array<std::uint8_t, 60 + 64> datagram{};
    if (header_length > 0)
        datagram[0] = static_cast<std::uint8_t>(0x40 | (header_length / 4));
    std::uint8_t *icmp = datagram.data() + header_length;
    icmp[0] = static_cast<std::uint8_t>(type);
    icmp[1] = 5;
    icmp[2] = 0xde;
    icmp[3] = 0xad;
    const std::uint16_t id = htons(identifier);
    std::memcpy(icmp + 4, &id, 2);
    icmp[6] = 0x12;
    icmp[7] = 0x34;
    std::memcpy(icmp + 8, &seconds, 8);
    std::memcpy(icmp + 16, &echoed_microseconds, 8);

    received r{};
    r.buffer.fill(0x5a);
    r.count = count;
    std::memcpy(r.buffer.data(), datagram.data(), static_cast<std::size_t>(count));
    return r;
}

constexpr std::uint16_t swapped = 0xd204;

TEST(Unpack, ChecksTheAnswerWithAndWithoutItsIpHeader)
{
    struct row {
        const char *name;
        received datagram;
        bool with_ip_header;
        int expected;
        std::int64_t seconds;
        std::int64_t microseconds;
    };
    const row rows[] = {
        {"usual 84-byte answer cut to 64", answer(20, 0, own, 64), true, 0, echoed_seconds, echoed_microseconds},
        {"IP options, send time complete", answer(24, 0, own, 64), true, 0, echoed_seconds, echoed_microseconds},
        {"IP options, microseconds cut off", answer(48, 0, own, 64), true, 0, echoed_seconds, 0},
        {"IP options, send time cut off", answer(56, 0, own, 64), true, 0, 0, 0},
        {"send time partly received", answer(20, 0, own, 42), true, 0, echoed_seconds, first_bytes(echoed_microseconds, 6)},
        {"seconds partly received", answer(20, 0, own, 30), true, 0, first_bytes(echoed_seconds, 2), 0},
        {"ICMP header just complete", answer(20, 0, own, 28), true, 0, 0, 0},
        {"one byte short of header plus 8", answer(20, 0, own, 27), true, -1, -7, -7},
        {"header of 60 bytes leaves 4", answer(60, 0, own, 64), true, -1, -7, -7},
        {"shorter than its own header", answer(60, 0, own, 20), true, -1, -7, -7},
        {"empty", answer(20, 0, own, 0), true, -1, -7, -7},
        {"echo request", answer(20, 8, own, 64), true, -1, -7, -7},
        {"destination unreachable", answer(20, 3, own, 64), true, -1, -7, -7},
        {"another identifier", answer(20, 0, own + 1, 64), true, -1, -7, -7},
        {"identifier in host byte order", answer(20, 0, swapped, 64), true, -1, -7, -7},
        {"datagram socket: the whole echoed request", answer(0, 0, own, 64), false, 0, echoed_seconds, echoed_microseconds},
        {"datagram socket: send time partly received", answer(0, 0, own, 22), false, 0, echoed_seconds, first_bytes(echoed_microseconds, 6)},
        {"datagram socket: ICMP header just complete", answer(0, 0, own, 8), false, 0, 0, 0},
        {"datagram socket: one byte short of the ICMP header", answer(0, 0, own, 7), false, -1, -7, -7},
        {"datagram socket: empty", answer(0, 0, own, 0), false, -1, -7, -7},
        {"datagram socket: destination unreachable", answer(0, 3, own, 64), false, -1, -7, -7},
        {"datagram socket: another identifier", answer(0, 0, own + 1, 64), false, -1, -7, -7},
        {"raw socket: no IPv4 header in front", answer(0, 0, own, 64), true, 0, echoed_seconds, echoed_microseconds},
        {"datagram socket: an IPv4 header in front", answer(20, 0, own, 64), false, -1, -7, -7},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        timeval sent{};
        sent.tv_sec = -7;
        sent.tv_usec = -7;
        EXPECT_EQ(unpack(ipv4_echo, r.datagram.buffer.data(), r.datagram.count, r.with_ip_header,
                         own, sent),
                  r.expected);
        // Where timeval's fields are 32 bits wide (armhf), they keep the
        // low half of the echoed 8 bytes.
        EXPECT_EQ(sent.tv_sec, static_cast<time_t>(r.seconds));
        EXPECT_EQ(sent.tv_usec, static_cast<suseconds_t>(r.microseconds));
    }
}

sockaddr_in address_of(const char *text)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &address.sin_addr) != 1)
        std::abort();
    return address;
}

// The probe's form of an IPv4 address, and back.
peer_address peer_of(const sockaddr_in &address)
{
    const std::optional<peer_address> peer =
        ipv4_echo.found(reinterpret_cast<const sockaddr *>(&address), sizeof address);
    if (!peer)
        std::abort();
    return *peer;
}

sockaddr_in ipv4_of(const sockaddr_storage &address)
{
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, &address, sizeof ipv4);
    return ipv4;
}

sockaddr_in ipv4_of(const peer_address &address)
{
    return ipv4_of(address.where);
}

sockaddr_storage stored(const sockaddr_in &address)
{
    sockaddr_storage storage{};
    std::memcpy(&storage, &address, sizeof address);
    return storage;
}

echo_socket &ipv4_socket(echo_probe &probe)
{
    return probe.socket_of(ipv4_echo);
}

const echo_socket &ipv4_socket(const echo_probe &probe)
{
    return probe.socket_of(ipv4_echo);
}

TEST(Answers, OnlyTheReplyToTheRequestOut)
{
    echo_probe probe;
    probe.address = peer_of(address_of("192.0.2.18"));
    ipv4_socket(probe).identifier = own;
    probe.sent = send_time_at(answer(0, 0, own, 64).buffer.data() + 8);
    const sockaddr_in host = address_of("192.0.2.18");
    const sockaddr_in elsewhere = address_of("192.0.2.34");
    struct row {
        const char *name;
        bool raw;
        received datagram;
        sockaddr_in from;
        bool expected;
    };
    const row rows[] = {
        {"raw socket: the reply", true, answer(20, 0, own, 64), host, true},
        {"datagram socket: the reply", false, answer(0, 0, own, 64), host, true},
        {"raw socket: reply from another host", true, answer(20, 0, own, 64), elsewhere, false},
        {"datagram socket: reply from another host", false, answer(0, 0, own, 64), elsewhere, false},
        {"late answer to an earlier request", true, answer(20, 0, own, 64, echoed_seconds - 11), host, false},
        {"send time cut off", true, answer(56, 0, own, 64), host, false},
        {"another program's reply", true, answer(20, 0, own + 1, 64), host, false},
        {"destination unreachable", true, answer(20, 3, own, 64), host, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ipv4_socket(probe).raw = r.raw;
        EXPECT_EQ(answers(probe, r.datagram.buffer.data(), r.datagram.count, stored(r.from)),
                  r.expected);
    }
}

TEST(TvSub, Differences)
{
    struct row {
        const char *name;
        timeval later;
        timeval earlier;
        timeval expected;
    };
    const row rows[] = {
        {"borrow", {5, 100}, {3, 900}, {1, 999200}},
        {"borrow to zero seconds", {4, 0}, {3, 999999}, {0, 1}},
        {"no borrow", {5, 900}, {3, 100}, {2, 800}},
        {"equal", {5, 500}, {5, 500}, {0, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        timeval later = r.later;
        tv_sub(later, r.earlier);
        EXPECT_EQ(later.tv_sec, r.expected.tv_sec);
        EXPECT_EQ(later.tv_usec, r.expected.tv_usec);
    }
}

// The tests below open sockets (the test runs as root); what they send goes
// to lo or is refused before it leaves.

// The address a raw socket is connected to, as /proc/net/raw lists it
// (getpeername does not know a raw socket's peer, having no port).
std::optional<in_addr_t> raw_socket_peer(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return std::nullopt;
    std::ifstream table("/proc/net/raw");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (!fields || inode != status.st_ino)
            continue;
        // The established state, and the address as the kernel holds it.
        if (state != "01")
            return std::nullopt;
        return static_cast<in_addr_t>(std::stoul(remote.substr(0, remote.find(':')), nullptr, 16));
    }
    return std::nullopt;
}

void expect_probe_socket(const echo_probe &probe, const char *host)
{
    const echo_socket &socket = ipv4_socket(probe);
    ASSERT_TRUE(socket.fd.valid());
    EXPECT_TRUE(socket.connected);
    EXPECT_TRUE(socket.raw);
    EXPECT_EQ(socket.identifier, process_identifier());
    const int fd = socket.fd.get();
    int type = 0;
    int protocol = 0;
    int receive_buffer = 0;
    icmp_filter filter{};
    socklen_t length = sizeof type;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_RAW);
    length = sizeof protocol;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length), 0);
    EXPECT_EQ(protocol, IPPROTO_ICMP);
    length = sizeof receive_buffer;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, &length), 0);
    // Linux reports twice the size asked for, its bookkeeping included.
    EXPECT_EQ(receive_buffer, 2 * 51200);
    length = sizeof filter;
    if (!emulated()) {
        ASSERT_EQ(getsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, &length), 0);
        EXPECT_EQ(filter.data, ~(1u << ICMP_ECHOREPLY)) << "echo replies alone pass";
    }

    const std::optional<in_addr_t> peer = raw_socket_peer(fd);
    ASSERT_TRUE(peer.has_value()) << "not connected";
    const sockaddr_in expected = address_of(host);
    EXPECT_EQ(*peer, expected.sin_addr.s_addr);
    const sockaddr_in address = ipv4_of(probe.address);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(address.sin_port, 0);
    EXPECT_EQ(address.sin_addr.s_addr, expected.sin_addr.s_addr);
    for (unsigned char c : address.sin_zero)
        EXPECT_EQ(c, 0);
}

std::vector<echo_probe> probes_of(const std::vector<std::string> &hosts)
{
    std::vector<echo_probe> probes(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i)
        probes[i].host = hosts[i];
    return probes;
}

TEST(LookUp, TakesDottedAddressesAndAllOnesThroughTheLookup)
{
    // 255.255.255.255 reads as "no address" to inet_addr; the name lookup
    // then parses it itself, without asking any resolver.
    for (const char *host : {"192.0.2.18", "255.255.255.255"}) {
        SCOPED_TRACE(host);
        const std::optional<peer_address> address = resolve(host).address;
        ASSERT_TRUE(address.has_value());
        const in_addr ipv4 = ipv4_of(*address).sin_addr;
        char text[INET_ADDRSTRLEN] = {};
        ASSERT_NE(inet_ntop(AF_INET, &ipv4, text, sizeof text), nullptr);
        EXPECT_STREQ(text, host);
    }
    EXPECT_TRUE(literal_address("192.0.2.18").has_value());
    EXPECT_FALSE(literal_address("255.255.255.255").has_value());
    EXPECT_FALSE(resolve("nowhere.invalid").address.has_value());
    EXPECT_FALSE(resolve("").address.has_value());
}

// A name that does not resolve comes with the resolver's reason; a literal
// and a name that does, with none.
TEST(LookUp, SaysWhyANameDoesNotResolve)
{
    const lookup_outcome nowhere = resolve("nowhere.invalid");
    EXPECT_FALSE(nowhere.address.has_value());
    EXPECT_NE(nowhere.error, 0);
    EXPECT_NE(std::string(gai_strerror(nowhere.error)), "");
    EXPECT_EQ(resolve("192.0.2.18").error, 0);
    EXPECT_EQ(resolve("255.255.255.255").error, 0);
}

// Only a name that never resolved has a reason in the phase's account; the
// limited broadcast is read by the resolver and never sent.
TEST(GetPingReplyTimes, ReportsTheNamesThatNeverResolved)
{
    const probe_phase phase =
        get_ping_reply_times({"255.255.255.255", "nowhere.invalid"}, 1, std::chrono::milliseconds(0));
    ASSERT_EQ(phase.lookup_errors.size(), 2u);
    EXPECT_EQ(phase.lookup_errors[0], 0);
    EXPECT_NE(phase.lookup_errors[1], 0);
}

// The lookup's pipe turns readable once it ended: with the address, or
// closed without one.
TEST(NameLookup, HandsOverTheAddressThroughItsPipe)
{
    // The sandbox has no address beyond loopback, where the lookup reads
    // numeric forms alone: names are the end-to-end tests' part.
    for (const auto &[host, expected] : {std::pair<const char *, const char *>{"0x7f.1", "127.0.0.1"},
                                         {"255.255.255.255", "255.255.255.255"},
                                         {"nowhere.invalid", nullptr}}) {
        SCOPED_TRACE(host);
        std::optional<name_lookup> lookup = name_lookup::start(host);
        ASSERT_TRUE(lookup.has_value());
        pollfd ended{lookup->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&ended, 1, 10000), 1);
        const lookup_outcome outcome = lookup->answer();
        const std::optional<peer_address> &address = outcome.address;
        ASSERT_EQ(address.has_value(), expected != nullptr);
        // The resolver's reason comes along when there is no address.
        EXPECT_EQ(outcome.error != 0, expected == nullptr);
        if (!expected)
            continue;
        const in_addr ipv4 = ipv4_of(*address).sin_addr;
        char text[INET_ADDRSTRLEN] = {};
        ASSERT_NE(inet_ntop(AF_INET, &ipv4, text, sizeof text), nullptr);
        EXPECT_STREQ(text, expected);
    }
}

// Before any probe every host has its raw socket, also one whose name does
// not resolve (yet): a socket needs no address, and the privilege to make
// one is not raised again later.
TEST(OpenSockets, OneRawSocketPerHostWhetherItsNameResolvesOrNot)
{
    std::vector<echo_probe> probes = probes_of({"nowhere.invalid", "127.0.0.2", "192.0.2.18"});
    ASSERT_TRUE(open_sockets(probes));
    for (const echo_probe &probe : probes) {
        SCOPED_TRACE(probe.host);
        EXPECT_TRUE(ipv4_socket(probe).fd.valid());
        EXPECT_TRUE(ipv4_socket(probe).raw);
        EXPECT_FALSE(probe.addressed);
        EXPECT_FALSE(ipv4_socket(probe).connected);
        EXPECT_EQ(probe.probes_made, 0);
        EXPECT_EQ(probe.at, stage::pausing);
    }
}

// The sandbox's network has nothing but lo, so only loopback addresses
// have a route for connect().
TEST(SetSocket, ConnectsTheRawSocketToItsHost)
{
    std::vector<echo_probe> probes = probes_of({"127.0.0.2", "127.0.0.3", "192.0.2.18"});
    ASSERT_TRUE(open_sockets(probes));
    for (echo_probe &probe : probes)
        take_address(probe, *literal_address(probe.host));
    for (std::size_t i : {0, 1}) {
        SCOPED_TRACE(probes[i].host);
        ipv4_socket(probes[i]).connected = set_socket(probes[i]);
        expect_probe_socket(probes[i], probes[i].host.c_str());
    }
    // No route: the socket stays, to be set up again before the next probe.
    EXPECT_FALSE(set_socket(probes[2]));
    EXPECT_TRUE(ipv4_socket(probes[2]).fd.valid());
}

// Puts the effective user id back when a test that lowered it ends early.
class effective_user {
public:
    explicit effective_user(uid_t uid) : saved_(geteuid()), ok_(seteuid(uid) == 0) {}
    effective_user(const effective_user &) = delete;
    effective_user &operator=(const effective_user &) = delete;
    ~effective_user()
    {
        if (ok_ && seteuid(saved_) != 0)
            std::abort();
    }
    bool ok() const { return ok_; }

private:
    uid_t saved_;
    bool ok_;
};

TEST(OpenSockets, RaisesTheEffectiveUserIdForTheSocketsOnly)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs real user id 0";
    const effective_user user(1000);
    ASSERT_TRUE(user.ok());
    std::vector<echo_probe> probes = probes_of({"127.0.0.2", "nowhere.invalid"});
    ASSERT_TRUE(open_sockets(probes));
    for (const echo_probe &probe : probes)
        EXPECT_TRUE(ipv4_socket(probe).fd.valid() && ipv4_socket(probe).raw) << "the sockets need the raised effective user id";
    EXPECT_EQ(geteuid(), 1000u);
}

// Opens ICMP datagram sockets to one group for as long as it lives; the
// setting belongs to the sandbox's network namespace.
class ping_groups {
public:
    explicit ping_groups(const char *range) { ok_ = write(range); }
    ping_groups(const ping_groups &) = delete;
    ping_groups &operator=(const ping_groups &) = delete;
    ~ping_groups()
    {
        if (ok_ && !write("1 0"))
            std::abort();
    }
    bool ok() const { return ok_; }

private:
    static bool write(const char *range)
    {
        std::ofstream file("/proc/sys/net/ipv4/ping_group_range");
        file << range << '\n';
        file.close();
        return !file.fail();
    }
    bool ok_;
};

// Run in a child of its own, which gives up root for good.
void give_up_root()
{
    if (setgroups(0, nullptr) != 0 || setresgid(1000, 1000, 1000) != 0 ||
        setresuid(1000, 1000, 1000) != 0)
        std::_Exit(2);
}

[[noreturn]] void probe_loopback_without_privileges()
{
    give_up_root();
    std::vector<echo_probe> probes = probes_of({"127.0.0.1"});
    if (!open_sockets(probes))
        std::_Exit(3);
    echo_probe &probe = probes[0];
    take_address(probe, *literal_address(probe.host));
    const echo_socket &socket = ipv4_socket(probe);
    int type = 0;
    socklen_t length = sizeof type;
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    if (!socket.fd.valid() || socket.raw || !set_socket(probe) ||
        getsockopt(socket.fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_DGRAM ||
        getsockname(socket.fd.get(), reinterpret_cast<sockaddr *>(&local), &local_length) != 0 ||
        ntohs(local.sin_port) != socket.identifier || socket.identifier == 0)
        std::_Exit(3);
    // The sandbox's own kernel answers on lo.
    if (get_ping_reply_time("127.0.0.1") < 0)
        std::_Exit(4);
    std::_Exit(0);
}

TEST(OpenSockets, DatagramSocketWhereNoRawSocketCanBeHad)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs user id 0";
    if (emulated())
        GTEST_SKIP() << "a death test forks; the end-to-end tests cover this under emulation";
    const ping_groups groups("1000 1000");
    ASSERT_TRUE(groups.ok());
    // 2: could not give up root; 3: no datagram socket with the kernel's
    // identifier; 4: no round trip over it.
    EXPECT_EXIT(probe_loopback_without_privileges(), testing::ExitedWithCode(0), "");
}

std::int64_t milliseconds_since(const timeval &start)
{
    return (microseconds_of(monotonic_now()) - microseconds_of(start)) / 1000;
}

constexpr auto short_pause = std::chrono::milliseconds(300);

// The second and third probes come a pause after a failed lookup, each
// with a lookup of its own.
TEST(GetPingReplyTimes, FailedLookupIsProbedAgainAfterEachPause)
{
    const timeval start = monotonic_now();
    const std::vector<int> reply_times =
        get_ping_reply_times({"nowhere.invalid", "127.0.0.1"}, 3, short_pause).reply_times;
    ASSERT_EQ(reply_times.size(), 2U);
    EXPECT_EQ(reply_times[0], -1);
    // Loopback answers at once natively; an emulated probe may take a few
    // milliseconds of its own.
    EXPECT_GE(reply_times[1], 0);
    EXPECT_GE(milliseconds_since(start), 2 * short_pause.count());
}

// Without privileges and outside ping_group_range the first probe has no
// socket; the range opens during the pause, and the second probe gets one.
[[noreturn]] void probe_as_the_ping_groups_open()
{
    give_up_root();
    const timeval start = monotonic_now();
    const std::vector<int> reply_times =
        get_ping_reply_times({"127.0.0.1"}, 3, std::chrono::seconds(1)).reply_times;
    if (reply_times.front() < 0)
        std::_Exit(3);
    if (milliseconds_since(start) < 1000)
        std::_Exit(4);
    std::_Exit(0);
}

TEST(GetPingReplyTimes, NoSocketIsSoughtAgainBeforeEachProbe)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs user id 0";
    if (emulated())
        GTEST_SKIP() << "forks; the end-to-end tests cover the missing socket under emulation";
    const ping_groups closed("1 0");
    ASSERT_TRUE(closed.ok());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        probe_as_the_ping_groups_open();
    // Well inside the child's first pause.
    usleep(300000);
    const ping_groups open("1000 1000");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(open.ok());
    // 2: could not give up root; 3: no round trip; 4: the first probe had
    // a socket already.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Neither socket to be had: every probe fails, and the phase says why the
// last attempt did.
[[noreturn]] void probe_without_any_socket()
{
    give_up_root();
    const probe_phase phase =
        get_ping_reply_times({"127.0.0.1", "nowhere.invalid"}, 2, std::chrono::milliseconds(10));
    if (phase.reply_times != std::vector<int>{-1, -1})
        std::_Exit(3);
    std::_Exit(phase.socket_error == EACCES ? 0 : 4);
}

TEST(GetPingReplyTimes, NoSocketOfEitherKindIsReported)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs user id 0";
    if (emulated())
        GTEST_SKIP() << "a death test forks; the end-to-end tests cover this under emulation";
    const ping_groups closed("1 0");
    ASSERT_TRUE(closed.ok());
    // 2: could not give up root; 3: a probe answered; 4: another reason or none.
    EXPECT_EXIT(probe_without_any_socket(), testing::ExitedWithCode(0), "");
    // With a socket the phase reports none.
    EXPECT_EQ(get_ping_reply_times({"127.0.0.1"}, 1, std::chrono::milliseconds(0)).socket_error, 0);
}

TEST(GetPingReplyTime, FailedSendLeavesNoSocketOpen)
{
    // Without SO_BROADCAST the kernel refuses the limited broadcast as the
    // socket's peer, before anything leaves.
    const int before = open_descriptors();
    ASSERT_GT(before, 0);
    EXPECT_EQ(get_ping_reply_time("255.255.255.255"), -1);
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
