// The IPv4 family's own piece that its tests reach. Private to the probe.
#pragma once

#include "probe/echo_family.h"

#include <cstdint>

namespace probe_detail {

// The Internet checksum (RFC 1071) of length bytes, as stored in the
// packet. ICMPv6 leaves it to the kernel.
std::uint16_t cal_chksum(const std::uint8_t *data, int length);

} // namespace probe_detail
