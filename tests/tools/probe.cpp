// Runs the ICMP echo probe once against the host given and prints its
// result with the effective user id before and after:
//   reply_time=12 euid_before=1000 euid_after=1000
#include "check_new_firmware.h"

#include <unistd.h>

#include <cstdio>

// The leak checker of a sanitizer build stops the process by tracing it on
// exit, which the kernel refuses while the effective user id differs from
// the real one; it then fails the run. Other runs of the probe check leaks.
extern "C" int __lsan_is_turned_off()
{
    return getuid() != geteuid();
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: probe HOST\n");
        return 2;
    }
    const uid_t euid_before = geteuid();
    const int reply_time = get_ping_reply_time(argv[1]);
    const uid_t euid_after = geteuid();
    std::printf("reply_time=%d euid_before=%u euid_after=%u\n", reply_time,
                static_cast<unsigned>(euid_before), static_cast<unsigned>(euid_after));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
