// Unit tests of the ICMP echo probe's helpers. They are private to the
// probe's unit, so its source is compiled into this test.
#include "../../src/ping.cpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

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

std::int64_t int64_at(const std::uint8_t *p)
{
    std::int64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// value as read back when only its first n bytes in memory arrived.
std::int64_t first_bytes(std::int64_t value, int n)
{
    std::uint8_t raw[8] = {};
    std::memcpy(raw, &value, static_cast<std::size_t>(n));
    return int64_at(raw);
}

timeval monotonic_now()
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        std::abort();
    timeval tv{};
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return tv;
}

bool not_later(const timeval &a, const timeval &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec <= b.tv_usec);
}

int open_descriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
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
    ASSERT_EQ(pack(0, packet), 64);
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
    ASSERT_EQ(pack(0x12345, packet), 64);
    EXPECT_EQ(packet[6], 0x23);
    EXPECT_EQ(packet[7], 0x45);
    EXPECT_EQ(cal_chksum(packet.data(), 64), 0);
}

constexpr std::int64_t echoed_seconds = 0x0102030405060708;
constexpr std::int64_t echoed_microseconds = 0x1112131415161718;

struct received {
    std::array<std::uint8_t, 64> buffer;
    int count;
};

// An answer as the raw socket delivers it: an IPv4 header of header_length
// bytes, then the ICMP message echoing the request, cut to count bytes.
// Bytes past count are filled with junk that must not be read.
received answer(int header_length, int type, std::uint16_t identifier, int count)
{
    std::array<std::uint8_t, 60 + 64> datagram{};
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
    std::memcpy(icmp + 8, &echoed_seconds, 8);
    std::memcpy(icmp + 16, &echoed_microseconds, 8);

    received r{};
    r.buffer.fill(0x5a);
    r.count = count;
    std::memcpy(r.buffer.data(), datagram.data(), static_cast<std::size_t>(count));
    return r;
}

TEST(Unpack, ChecksTheAnswer)
{
    const std::uint16_t own = process_identifier();
    const std::uint16_t swapped = static_cast<std::uint16_t>((own << 8) | (own >> 8));
    struct row {
        const char *name;
        received datagram;
        int expected;
        std::int64_t seconds;
        std::int64_t microseconds;
    };
    const row rows[] = {
        {"usual 84-byte answer cut to 64", answer(20, 0, own, 64), 0, echoed_seconds, echoed_microseconds},
        {"IP options, send time complete", answer(24, 0, own, 64), 0, echoed_seconds, echoed_microseconds},
        {"IP options, microseconds cut off", answer(48, 0, own, 64), 0, echoed_seconds, 0},
        {"IP options, send time cut off", answer(56, 0, own, 64), 0, 0, 0},
        {"send time partly received", answer(20, 0, own, 42), 0, echoed_seconds, first_bytes(echoed_microseconds, 6)},
        {"seconds partly received", answer(20, 0, own, 30), 0, first_bytes(echoed_seconds, 2), 0},
        {"ICMP header just complete", answer(20, 0, own, 28), 0, 0, 0},
        {"one byte short of header plus 8", answer(20, 0, own, 27), -1, -7, -7},
        {"header of 60 bytes leaves 4", answer(60, 0, own, 64), -1, -7, -7},
        {"shorter than its own header", answer(60, 0, own, 20), -1, -7, -7},
        {"empty", answer(20, 0, own, 0), -1, -7, -7},
        {"echo request", answer(20, 8, own, 64), -1, -7, -7},
        {"destination unreachable", answer(20, 3, own, 64), -1, -7, -7},
        {"another identifier", answer(20, 0, static_cast<std::uint16_t>(own + 1), 64), -1, -7, -7},
        {"identifier in host byte order", answer(20, 0, swapped, 64), swapped == own ? 0 : -1,
         swapped == own ? echoed_seconds : -7, swapped == own ? echoed_microseconds : -7},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        timeval sent{};
        sent.tv_sec = -7;
        sent.tv_usec = -7;
        EXPECT_EQ(unpack(r.datagram.buffer.data(), r.datagram.count, sent), r.expected);
        // Where timeval's fields are 32 bits wide (armhf), they keep the
        // low half of the echoed 8 bytes.
        EXPECT_EQ(sent.tv_sec, static_cast<time_t>(r.seconds));
        EXPECT_EQ(sent.tv_usec, static_cast<suseconds_t>(r.microseconds));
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

// The tests below open raw sockets (the test runs as root) but send
// nothing.

void expect_probe_socket(const unique_fd &fd)
{
    int type = 0;
    int protocol = 0;
    int receive_buffer = 0;
    timeval timeout{};
    socklen_t length = sizeof type;
    ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_RAW);
    length = sizeof protocol;
    ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &length), 0);
    EXPECT_EQ(protocol, IPPROTO_ICMP);
    length = sizeof receive_buffer;
    ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, &length), 0);
    // Linux reports twice the size asked for, its bookkeeping included.
    EXPECT_EQ(receive_buffer, 2 * 51200);
    length = sizeof timeout;
    ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 10);
    EXPECT_EQ(timeout.tv_usec, 0);
}

TEST(SetSocket, TakesDottedAddressesAndAllOnesThroughTheLookup)
{
    struct row {
        const char *host;
        const char *address;
    };
    // 255.255.255.255 reads as "no address" to inet_addr; the name lookup
    // then parses it itself, without asking any resolver.
    const row rows[] = {{"192.0.2.18", "192.0.2.18"}, {"255.255.255.255", "255.255.255.255"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.host);
        sockaddr_in address;
        std::memset(&address, 0x5a, sizeof address);
        const unique_fd fd = set_socket(r.host, address);
        ASSERT_TRUE(fd.valid());
        expect_probe_socket(fd);
        EXPECT_EQ(address.sin_family, AF_INET);
        EXPECT_EQ(address.sin_port, 0);
        char text[INET_ADDRSTRLEN] = {};
        ASSERT_NE(inet_ntop(AF_INET, &address.sin_addr, text, sizeof text), nullptr);
        EXPECT_STREQ(text, r.address);
        for (unsigned char c : address.sin_zero)
            EXPECT_EQ(c, 0);
    }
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

TEST(SetSocket, RaisesTheEffectiveUserIdForTheSocketOnly)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs real user id 0";
    const effective_user user(1000);
    ASSERT_TRUE(user.ok());
    sockaddr_in address{};
    const unique_fd fd = set_socket("192.0.2.18", address);
    EXPECT_TRUE(fd.valid()) << "the socket needs the raised effective user id";
    EXPECT_EQ(geteuid(), 1000u);
}

TEST(GetPingReplyTime, FailedSendLeavesNoSocketOpen)
{
    // Without SO_BROADCAST the kernel refuses the limited broadcast at
    // sendto, before anything leaves.
    const int before = open_descriptors();
    ASSERT_GT(before, 0);
    EXPECT_EQ(get_ping_reply_time("255.255.255.255"), -1);
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
