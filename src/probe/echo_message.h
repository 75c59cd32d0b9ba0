// The echo message as both ICMP families lay it out (type, code, checksum,
// identifier, sequence, then the data), and the clock its send time comes
// from. Private to the probe.
#pragma once

#include <sys/time.h>

#include <array>
#include <cstdint>

namespace probe_detail {

constexpr int echo_request_length = 64;
// Type, code, checksum, identifier and sequence number.
constexpr int echo_header_length = 8;
// Where the data begins: the send time, seconds then microseconds, 8 bytes each.
constexpr int send_time_offset = echo_header_length;
constexpr int send_time_length = 16;

using echo_request = std::array<std::uint8_t, echo_request_length>;

// The identifier a raw socket's requests carry.
std::uint16_t process_identifier();

// The monotonic clock as seconds and microseconds; false when it cannot be read.
bool read_clock(timeval &now);

std::int64_t microseconds_of(const timeval &tv);

// The send time as the request carries it, at bytes.
timeval send_time_at(const std::uint8_t *bytes);

// Takes earlier from later, in place; what the peer echoed may hold anything.
void tv_sub(timeval &later, const timeval &earlier);

// Writes the header of type and sequence number, the process's identifier
// and the send time into an otherwise zeroed packet, leaving the checksum
// zero; false when the clock cannot be read.
bool write_echo_request(std::uint8_t type, int sequence, echo_request &packet);

// Reads the echo message that starts offset bytes into a datagram of count
// bytes: 0 and the echoed send time for a message of reply_type carrying
// identifier; -1 for anything else. Send time bytes that did not arrive
// read as zero.
int read_echo_reply(const std::uint8_t *datagram, int count, int offset, std::uint8_t reply_type,
                    std::uint16_t identifier, timeval &sent);

} // namespace probe_detail
