// The ICMP echo probe: how quickly hosts answer an echo request, in whole
// milliseconds.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// Round trip to host in milliseconds over ICMP echo, or -1.
int get_ping_reply_time(const char *host);

// What a probe phase found.
struct probe_phase {
    // Per host, in order, the first round trip measured in milliseconds, or
    // -1 when no request was answered.
    std::vector<int> reply_times;
    // errno of the last attempt to open an ICMP socket, raw or datagram,
    // when some host that needed one never had one (a host whose name never
    // resolved counts here); 0 when each had its socket.
    int socket_error = 0;
    // The same for ICMPv6, counting the hosts probed at an IPv6 address.
    int icmpv6_socket_error = 0;
    // Per host, in order, the resolver's reason (a getaddrinfo error, for
    // gai_strerror) when its name never resolved; 0 otherwise.
    std::vector<int> lookup_errors;
};

// Round trips to all hosts, probed at the same time, each on its own: up to
// probes probes, the next one a pause after one that failed, whatever the
// cause (no answer, a name that did not resolve, no socket). The name
// lookups of all hosts run at the same time too.
probe_phase get_ping_reply_times(const std::vector<std::string> &hosts, int probes,
                                 std::chrono::microseconds pause);
