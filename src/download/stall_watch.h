// Tells a download that trickles from one that moves. wget's own time-out
// bounds each read, so a server that sends a byte now and then keeps it
// going for ever.
#pragma once

#include <chrono>
#include <cstdint>

class stall_watch {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::uintmax_t least_gain = 1024;
    static constexpr std::chrono::seconds window{60};

    stall_watch(std::uintmax_t bytes, clock::time_point now) : base_bytes_(bytes), base_time_(now) {}

    // Takes a measure of the bytes downloaded so far: true once less than
    // least_gain came in during a whole window.
    bool stalled(std::uintmax_t bytes, clock::time_point now)
    {
        if (bytes < base_bytes_ || bytes - base_bytes_ >= least_gain) {
            base_bytes_ = bytes;
            base_time_ = now;
            return false;
        }
        return now - base_time_ >= window;
    }

private:
    std::uintmax_t base_bytes_;
    clock::time_point base_time_;
};
