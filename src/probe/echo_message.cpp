// The echo message both families share, and the request and answer of a
// family built on it.
#include "probe/echo_message.h"

#include "probe/echo_family.h"

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace probe_detail {

namespace {

constexpr int failure = -1;

} // namespace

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

std::int64_t microseconds_of(const timeval &tv)
{
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

timeval send_time_at(const std::uint8_t *bytes)
{
    std::int64_t seconds;
    std::int64_t microseconds;
    std::memcpy(&seconds, bytes, sizeof seconds);
    std::memcpy(&microseconds, bytes + 8, sizeof microseconds);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>(microseconds);
    return tv;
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

bool write_echo_request(std::uint8_t type, int sequence, echo_request &packet)
{
    packet = echo_request{};
    packet[0] = type;
    packet[1] = 0;
    const std::uint16_t sequence_field = htons(static_cast<std::uint16_t>(sequence & 0xffff));
    std::memcpy(&packet[6], &sequence_field, sizeof sequence_field);
    const std::uint16_t identifier = htons(process_identifier());
    std::memcpy(&packet[4], &identifier, sizeof identifier);

    timeval now{};
    if (!read_clock(now))
        return false;
    const std::int64_t seconds = now.tv_sec;
    const std::int64_t microseconds = now.tv_usec;
    std::memcpy(&packet[send_time_offset], &seconds, sizeof seconds);
    std::memcpy(&packet[send_time_offset + 8], &microseconds, sizeof microseconds);
    return true;
}

int read_echo_reply(const std::uint8_t *datagram, int count, int offset, std::uint8_t reply_type,
                    std::uint16_t identifier, timeval &sent)
{
    if (count - offset < echo_header_length)
        return failure;
    const std::uint8_t *message = datagram + offset;
    if (message[0] != reply_type)
        return failure;
    std::uint16_t echoed_identifier;
    std::memcpy(&echoed_identifier, message + 4, sizeof echoed_identifier);
    if (ntohs(echoed_identifier) != identifier)
        return failure;

    std::uint8_t send_time[send_time_length] = {};
    const int received = std::min(send_time_length, count - offset - echo_header_length);
    std::memcpy(send_time, message + send_time_offset, static_cast<std::size_t>(received));
    sent = send_time_at(send_time);
    return 0;
}

const echo_family *family_of(int domain)
{
    for (const echo_family *family : echo_families) {
        if (family->domain == domain)
            return family;
    }
    return nullptr;
}

int pack(const echo_family &family, int sequence, echo_request &buffer)
{
    echo_request packet{};
    if (!write_echo_request(family.request_type, sequence, packet))
        return failure;
    family.seal_request(packet);
    buffer = packet;
    return echo_request_length;
}

// A raw socket hands over the IP header too, where the family has one in
// front; a datagram socket the echo message alone.
int unpack(const echo_family &family, const std::uint8_t *buffer, int count, bool raw,
           std::uint16_t identifier, timeval &sent)
{
    if (count <= 0)
        return failure;
    const int header_length = raw ? family.raw_header_length(buffer) : 0;
    return read_echo_reply(buffer, count, header_length, family.reply_type, identifier, sent);
}

} // namespace probe_detail
