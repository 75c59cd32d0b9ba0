// One host's probes: its sockets, where its probes stand, and the steps
// that set up a socket and recognise the answer. Private to the probe.
#pragma once

#include "probe/echo_family.h"
#include "probe/host_address.h"

#include "support/unique_fd.h"

#include <sys/time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace probe_detail {

enum class stage {
    // Before a probe, and in the pause after one that failed.
    pausing,
    // The probe's name lookup runs.
    resolving,
    awaiting_reply,
    finished,
};

// A host's socket of one family.
struct echo_socket {
    unique_fd fd;
    bool raw = false;
    bool connected = false;
    // errno of the last attempt to open a socket, while none could be had.
    int socket_error = 0;
    // What the host's echo replies carry: the process's identifier on a raw
    // socket, the socket's own on a datagram socket, where the kernel sets it.
    std::uint16_t identifier = 0;
};

// One host: its sockets and where its probes stand. Each probe first gets
// what the earlier ones could not: the host's address, a socket, the
// socket's set-up.
struct echo_probe {
    std::string host;
    peer_address address{};
    bool addressed = false;
    // One for each family, in the order of echo_families: a socket is opened
    // before the host's address, and so its family, is known.
    std::array<echo_socket, echo_families.size()> sockets;
    std::optional<name_lookup> lookup;
    // The resolver's reason when the last lookup found no address; 0 once
    // one did.
    int lookup_error = 0;
    int probes_made = 0;
    stage at = stage::pausing;
    // The send time written into the request out.
    timeval sent{};
    // While awaiting a reply the end of the wait, while pausing when the
    // next probe starts.
    std::int64_t due = 0;
    int reply_time = -1;

    echo_socket &socket_of(const echo_family &family);
    const echo_socket &socket_of(const echo_family &family) const;
};

// True for the answer to the request out: an echo reply from the probed
// host, with the identifier and the send time of that request.
bool answers(const echo_probe &probe, const std::uint8_t *buffer, int count,
             const sockaddr_storage &from);

void take_address(echo_probe &probe, const peer_address &address);

// Sets up the socket of the address's family that the probes of one host
// use; false when it cannot serve yet.
bool set_socket(echo_probe &probe);

// Opens every host's sockets before any probe; false when the effective
// user id could not be restored, and then nothing is probed.
bool open_sockets(std::vector<echo_probe> &probes);

} // namespace probe_detail
