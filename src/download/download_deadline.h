// How long one download attempt of an image of published size may take: a
// minute, plus the bytes still missing at its start at the least rate a
// device is served at. A mirror that sends just enough to pass the stall
// watch would otherwise hold the run for days.
#pragma once

#include "build_settings.h"

#include <chrono>
#include <cstdint>

inline constexpr std::uint64_t least_download_rate = CNF_MIN_RATE;

class download_deadline {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds grace{60};
    // Far past any download, and well inside the clock's range.
    static constexpr std::chrono::hours longest{24 * 365 * 100};

    download_deadline(std::uint64_t missing_bytes, clock::time_point start,
                      std::uint64_t rate = least_download_rate)
        : start_(start), allowed_(allowed_for(missing_bytes, rate))
    {
    }

    // True once the attempt has lasted longer than it may.
    bool passed(clock::time_point now) const { return now - start_ > allowed_; }

    // Whole seconds since the attempt started.
    long long seconds_at(clock::time_point now) const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    }

private:
    static clock::duration allowed_for(std::uint64_t missing, std::uint64_t rate)
    {
        using std::chrono::milliseconds;
        if (rate == 0)
            rate = 1;
        const std::uint64_t whole_seconds = missing / rate;
        if (whole_seconds >= static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(longest).count()))
            return longest;
        const auto rest = milliseconds((missing % rate) * 1000 / rate);
        return grace + std::chrono::seconds(whole_seconds) + rest;
    }

    clock::time_point start_;
    clock::duration allowed_;
};
