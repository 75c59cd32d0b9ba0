// ICMP echo probe: one echo request over a raw IPv4 socket, one datagram
// read back, the round trip in whole milliseconds.
#include "check_new_firmware.h"
#include "unique_fd.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr int echo_request_length = 64;
constexpr int receive_buffer_length = 64;
constexpr int socket_receive_buffer = 51200;
constexpr time_t receive_timeout_seconds = 10;
constexpr const char *protocol_name = "icmp";
constexpr std::uint8_t icmp_echo_request = 8;
constexpr std::uint8_t icmp_echo_reply = 0;
constexpr int icmp_header_length = 8;
constexpr int send_time_length = 16;
constexpr int failure = -1;

using echo_request = std::array<std::uint8_t, echo_request_length>;

// Sender of the last datagram read; nothing reads it.
sockaddr_in from;

std::uint16_t process_identifier()
{
    return static_cast<std::uint16_t>(getpid() & 0xffff);
}

// The round trip runs on the monotonic clock so that setting the wall clock
// while a probe waits cannot distort it; the request still carries the
// time as seconds and microseconds.
bool read_clock(timeval &now)
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return false;
    now.tv_sec = ts.tv_sec;
    now.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return true;
}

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

int pack(int sequence, echo_request &buffer)
{
    echo_request packet{};
    packet[0] = icmp_echo_request;
    packet[1] = 0;
    const std::uint16_t sequence_field = htons(static_cast<std::uint16_t>(sequence & 0xffff));
    std::memcpy(&packet[6], &sequence_field, sizeof sequence_field);
    const std::uint16_t identifier = htons(process_identifier());
    std::memcpy(&packet[4], &identifier, sizeof identifier);

    timeval now{};
    if (!read_clock(now))
        return failure;
    const std::int64_t seconds = now.tv_sec;
    const std::int64_t microseconds = now.tv_usec;
    std::memcpy(&packet[8], &seconds, sizeof seconds);
    std::memcpy(&packet[16], &microseconds, sizeof microseconds);

    // Stored as computed: the one's complement sum comes out right in
    // either byte order.
    const std::uint16_t checksum = cal_chksum(packet.data(), echo_request_length);
    std::memcpy(&packet[2], &checksum, sizeof checksum);

    buffer = packet;
    return echo_request_length;
}

int unpack(const std::uint8_t *buffer, int count, timeval &sent)
{
    if (count <= 0)
        return failure;
    const int header_length = (buffer[0] & 0x0f) * 4;
    if (count - header_length < icmp_header_length)
        return failure;
    const std::uint8_t *icmp = buffer + header_length;
    if (icmp[0] != icmp_echo_reply)
        return failure;
    std::uint16_t identifier;
    std::memcpy(&identifier, icmp + 4, sizeof identifier);
    if (ntohs(identifier) != process_identifier())
        return failure;

    std::uint8_t send_time[send_time_length] = {};
    const int received = std::min(send_time_length, count - header_length - icmp_header_length);
    std::memcpy(send_time, icmp + icmp_header_length, static_cast<std::size_t>(received));
    std::int64_t seconds;
    std::int64_t microseconds;
    std::memcpy(&seconds, send_time, sizeof seconds);
    std::memcpy(&microseconds, send_time + 8, sizeof microseconds);
    sent.tv_sec = static_cast<time_t>(seconds);
    sent.tv_usec = static_cast<suseconds_t>(microseconds);
    return 0;
}

// The earlier value is echoed by the peer and may hold anything, so the
// arithmetic wraps rather than overflows.
void tv_sub(timeval &later, const timeval &earlier)
{
    std::uint64_t seconds = static_cast<std::uint64_t>(later.tv_sec) -
                            static_cast<std::uint64_t>(earlier.tv_sec);
    std::uint64_t microseconds = static_cast<std::uint64_t>(later.tv_usec) -
                                 static_cast<std::uint64_t>(earlier.tv_usec);
    if (later.tv_usec < earlier.tv_usec) {
        seconds -= 1;
        microseconds += 1000000;
    }
    later.tv_sec = static_cast<time_t>(seconds);
    later.tv_usec = static_cast<suseconds_t>(microseconds);
}

unique_fd set_socket(const char *host, sockaddr_in &address)
{
    const protoent *protocol = getprotobyname(protocol_name);
    if (protocol == nullptr)
        return unique_fd();

    // A raw socket needs root or the raw-network capability. The effective
    // user id goes to 0 for its creation only; where the system refuses,
    // the socket call decides.
    const uid_t euid = geteuid();
    const bool raised = seteuid(0) == 0;
    unique_fd fd(socket(AF_INET, SOCK_RAW, protocol->p_proto));
    if (raised && seteuid(euid) != 0)
        return unique_fd();
    if (!fd.valid())
        return unique_fd();

    const int receive_buffer = socket_receive_buffer;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0)
        return unique_fd();
    timeval timeout{};
    timeout.tv_sec = receive_timeout_seconds;
    timeout.tv_usec = 0;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return unique_fd();

    address = sockaddr_in{};
    address.sin_family = AF_INET;
    // inet_addr answers INADDR_NONE for text that is no address, and also
    // for "255.255.255.255"; both go on to the name lookup.
    const in_addr_t numeric = inet_addr(host);
    if (numeric != INADDR_NONE) {
        address.sin_addr.s_addr = numeric;
        return fd;
    }
    const hostent *entry = gethostbyname(host);
    if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
        return unique_fd();
    std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);
    return fd;
}

int send_packet(unique_fd &fd, const sockaddr_in &to, int sequence)
{
    echo_request packet{};
    const int length = pack(sequence, packet);
    if (length < 0) {
        fd.reset();
        return failure;
    }
    if (sendto(fd.get(), packet.data(), static_cast<std::size_t>(length), 0,
               reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0) {
        fd.reset();
        return failure;
    }
    return 0;
}

int recv_packet(unique_fd &fd, timeval &sent)
{
    socklen_t from_length = sizeof from;
    std::array<std::uint8_t, receive_buffer_length> buffer{};
    // A raw socket hands over the IPv4 header too; a longer datagram is cut
    // to the buffer, which still holds the usual answer's send time.
    const ssize_t count = recvfrom(fd.get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &from_length);
    if (count < 0) {
        fd.reset();
        return failure;
    }
    return unpack(buffer.data(), static_cast<int>(count), sent);
}

int get_reply_data(const char *host, timeval &sent)
{
    sockaddr_in address{};
    unique_fd fd = set_socket(host, address);
    if (!fd.valid())
        return failure;
    if (send_packet(fd, address, 0) != 0)
        return failure;
    if (recv_packet(fd, sent) != 0)
        return failure;
    return 0;
}

} // namespace

int get_ping_reply_time(const char *host)
{
    timeval sent{};
    if (get_reply_data(host, sent) != 0)
        return failure;
    timeval now{};
    if (!read_clock(now))
        return failure;
    tv_sub(now, sent);
    const std::uint64_t milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                       static_cast<std::uint64_t>(now.tv_usec / 1000);
    return static_cast<int>(static_cast<std::uint32_t>(milliseconds));
}
