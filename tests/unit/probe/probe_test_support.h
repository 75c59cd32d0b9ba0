// What the probe's unit tests share: an 8-byte field read back from a
// packet, the monotonic clock as a timeval and the order of two such times,
// and the identifier and send time an answer echoes.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace probe_test_support {

inline std::int64_t int64_at(const std::uint8_t *p)
{
    std::int64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

inline timeval monotonic_now()
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        std::abort();
    timeval tv{};
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return tv;
}

inline bool not_later(const timeval &a, const timeval &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec <= b.tv_usec);
}

inline constexpr std::uint16_t own = 0x4d2;
inline constexpr std::int64_t echoed_seconds = 0x0102030405060708;
inline constexpr std::int64_t echoed_microseconds = 0x1112131415161718;

} // namespace probe_test_support
