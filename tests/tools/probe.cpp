// Runs the ICMP echo probe and prints its result with the effective user id
// before and after. Once against one host:
//   probe HOST
//   reply_time=12 euid_before=1000 euid_after=1000
// or as the download driver's probe phase does, every host at once with up
// to PROBES probes each, PAUSE_MS apart, with the phase's duration:
//   probe --phase PROBES PAUSE_MS HOST...
//   reply_times=12,-1 phase_ms=2003 euid_before=0 euid_after=0
#include "probe/ping.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The leak checker of a sanitizer build stops the process by tracing it on
// exit, which the kernel refuses while the effective user id differs from
// the real one; it then fails the run. Other runs of the probe check leaks.
extern "C" int __lsan_is_turned_off()
{
    return getuid() != geteuid();
}

namespace {

int usage()
{
    std::fprintf(stderr, "usage: probe HOST\n       probe --phase PROBES PAUSE_MS HOST...\n");
    return 2;
}

bool number(const char *text, long &value)
{
    char *end = nullptr;
    value = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && value >= 0 && value <= 1000000;
}

} // namespace

int main(int argc, char **argv)
{
    const uid_t euid_before = geteuid();
    if (argc == 2) {
        const int reply_time = get_ping_reply_time(argv[1]);
        const uid_t euid_after = geteuid();
        std::printf("reply_time=%d euid_before=%u euid_after=%u\n", reply_time,
                    static_cast<unsigned>(euid_before), static_cast<unsigned>(euid_after));
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    long probes = 0;
    long pause_ms = 0;
    if (argc < 5 || std::strcmp(argv[1], "--phase") != 0 || !number(argv[2], probes) ||
        !number(argv[3], pause_ms))
        return usage();
    const std::vector<std::string> hosts(argv + 4, argv + argc);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<int> reply_times =
        get_ping_reply_times(hosts, static_cast<int>(probes), std::chrono::milliseconds(pause_ms))
            .reply_times;
    const auto phase = std::chrono::steady_clock::now() - start;
    const uid_t euid_after = geteuid();
    std::string listed;
    for (int reply_time : reply_times)
        listed += (listed.empty() ? "" : ",") + std::to_string(reply_time);
    std::printf("reply_times=%s phase_ms=%lld euid_before=%u euid_after=%u\n", listed.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(phase).count()),
                static_cast<unsigned>(euid_before), static_cast<unsigned>(euid_after));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
