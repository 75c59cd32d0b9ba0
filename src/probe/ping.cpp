// ICMP echo probe: echo requests to several hosts at once, each over a
// socket of its own, and each host's round trip in whole milliseconds. The
// loop is the same for every address family; what differs is in the
// family's table (echo_family.h).
#include "probe/ping.h"

#include "probe/echo_family.h"
#include "probe/echo_message.h"
#include "probe/echo_probe.h"
#include "probe/host_address.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace probe_detail {

namespace {

constexpr int receive_buffer_length = 64;
constexpr int socket_receive_buffer = 51200;
constexpr std::int64_t reply_wait_us = 10 * 1000000;
// Datagrams read from one socket before the others get their turn.
constexpr int datagrams_per_turn = 16;

std::size_t slot_of(const echo_family &family)
{
    for (std::size_t slot = 0; slot < echo_families.size(); ++slot) {
        if (echo_families[slot] == &family)
            return slot;
    }
    // Every address has one of the families listed.
    return 0;
}

std::optional<int> protocol_of(const echo_family &family)
{
    protoent entry{};
    protoent *found = nullptr;
    std::array<char, 1024> buffer{};
    if (getprotobyname_r(family.protocol_name, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return found->p_proto;
}

// Opens a socket of the family and type given, noting why when it fails.
void open_socket(echo_socket &socket, const echo_family &family, int type,
                 const std::optional<int> &protocol)
{
    if (!protocol) {
        socket.socket_error = ENOPROTOOPT;
        return;
    }
    socket.fd.reset(::socket(family.domain, type, *protocol));
    socket.raw = type == SOCK_RAW;
    socket.socket_error = socket.fd.valid() ? 0 : errno;
}

// An ICMP datagram socket, which the system grants the groups of
// net.ipv4.ping_group_range without any privilege.
void open_datagram_socket(echo_socket &socket, const echo_family &family)
{
    open_socket(socket, family, SOCK_DGRAM, protocol_of(family));
}

// A raw socket of each family for every host, with the effective user id
// raised to 0 for their creation alone; false when it could not be
// restored.
bool open_raw_sockets(std::vector<echo_probe> &probes)
{
    std::array<std::optional<int>, echo_families.size()> protocols;
    bool any = false;
    for (std::size_t slot = 0; slot < echo_families.size(); ++slot) {
        protocols[slot] = protocol_of(*echo_families[slot]);
        any = any || protocols[slot].has_value();
    }
    if (!any)
        return true;
    const uid_t euid = geteuid();
    const bool raised = seteuid(0) == 0;
    for (echo_probe &probe : probes) {
        for (std::size_t slot = 0; slot < echo_families.size(); ++slot) {
            if (protocols[slot])
                open_socket(probe.sockets[slot], *echo_families[slot], SOCK_RAW, protocols[slot]);
        }
    }
    return !raised || seteuid(euid) == 0;
}

} // namespace

echo_socket &echo_probe::socket_of(const echo_family &family)
{
    return sockets[slot_of(family)];
}

const echo_socket &echo_probe::socket_of(const echo_family &family) const
{
    return sockets[slot_of(family)];
}

// Anything else (another program's replies, ICMP errors, late answers to an
// earlier request) is no answer to the request out.
bool answers(const echo_probe &probe, const std::uint8_t *buffer, int count,
             const sockaddr_storage &from)
{
    const echo_family &family = *probe.address.family;
    const echo_socket &socket = probe.socket_of(family);
    timeval echoed{};
    return family.same_host(probe.address, from) &&
           unpack(family, buffer, count, socket.raw, socket.identifier, echoed) == 0 &&
           echoed.tv_sec == probe.sent.tv_sec && echoed.tv_usec == probe.sent.tv_usec;
}

void take_address(echo_probe &probe, const peer_address &address)
{
    probe.address = address;
    probe.addressed = true;
}

// Called again before a later probe after a failure.
bool set_socket(echo_probe &probe)
{
    const echo_family &family = *probe.address.family;
    echo_socket &socket = probe.socket_of(family);
    const int fd = socket.fd.get();
    // Fatal: room for the datagrams that arrive while a reply is awaited.
    const int receive_buffer = socket_receive_buffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0)
        return false;
    if (socket.raw)
        family.filter_replies(fd);
    // Fatal, as sending to the host would fail the same way. Connected, a
    // raw socket queues the datagrams of this host alone.
    if (connect(fd, probe.address.as_sockaddr(), probe.address.length) != 0)
        return false;
    if (socket.raw) {
        socket.identifier = process_identifier();
        return true;
    }
    // A datagram socket got its identifier, its port, when it connected;
    // without it no reply could be recognised.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return false;
    socket.identifier = family.local_port(local);
    return true;
}

// A raw socket needs root or the raw-network capability; the effective
// user id goes to 0 once, for the creation of all of them, and is back
// before any probe starts, so that nothing else ever runs with it. A host's
// socket is opened whether its name resolves yet or not. Where no raw
// socket can be had, an ICMP datagram socket serves; a host left without
// either tries for a datagram socket again before each probe.
bool open_sockets(std::vector<echo_probe> &probes)
{
    if (!open_raw_sockets(probes)) {
        for (echo_probe &probe : probes) {
            for (echo_socket &socket : probe.sockets)
                socket.fd.reset();
            probe.at = stage::finished;
        }
        return false;
    }
    for (echo_probe &probe : probes) {
        for (std::size_t slot = 0; slot < echo_families.size(); ++slot) {
            if (!probe.sockets[slot].fd.valid())
                open_datagram_socket(probe.sockets[slot], *echo_families[slot]);
        }
    }
    return true;
}

namespace {

// A probe without an answer: the next one follows after the pause, unless
// that was the last.
void fail_probe(echo_probe &probe, int probes, std::int64_t now, std::int64_t pause_us)
{
    probe.at = probe.probes_made >= probes ? stage::finished : stage::pausing;
    probe.due = now + pause_us;
}

// The rest of a probe once the host's address is known: a socket where
// there was none, its set-up where that failed before, and the request.
void send_request(echo_probe &probe, int probes, std::int64_t now, std::int64_t pause_us)
{
    const echo_family &family = *probe.address.family;
    echo_socket &socket = probe.socket_of(family);
    if (!socket.fd.valid())
        open_datagram_socket(socket, family);
    if (socket.fd.valid() && !socket.connected)
        socket.connected = set_socket(probe);
    echo_request packet{};
    if (!socket.connected || pack(family, 0, packet) < 0 ||
        send(socket.fd.get(), packet.data(), packet.size(), 0) < 0) {
        fail_probe(probe, probes, now, pause_us);
        return;
    }
    probe.sent = send_time_at(&packet[send_time_offset]);
    probe.at = stage::awaiting_reply;
    probe.due = microseconds_of(probe.sent) + reply_wait_us;
}

// A connected socket reports an ICMP error about an earlier datagram as the
// failure of the next read; that tells nothing about the reply awaited.
bool reported_icmp_error(int error)
{
    switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EMSGSIZE:
    case EPROTO:
        return true;
    default:
        return false;
    }
}

// Reads what the host's socket holds, until the answer comes or nothing is
// left; a datagram longer than the buffer is cut, which still leaves the
// usual answer's send time in it.
void read_replies(echo_probe &probe, int probes, std::int64_t pause_us)
{
    const int fd = probe.socket_of(*probe.address.family).fd.get();
    for (int turn = 0; turn < datagrams_per_turn; ++turn) {
        std::array<std::uint8_t, receive_buffer_length> buffer{};
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t count = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&from), &from_length);
        timeval now{};
        if (!read_clock(now)) {
            probe.at = stage::finished;
            return;
        }
        if (count < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            if (reported_icmp_error(errno))
                continue;
            fail_probe(probe, probes, microseconds_of(now), pause_us);
            return;
        }
        if (!answers(probe, buffer.data(), static_cast<int>(count), from))
            continue;
        tv_sub(now, probe.sent);
        const std::uint64_t milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                           static_cast<std::uint64_t>(now.tv_usec / 1000);
        probe.reply_time = static_cast<int>(static_cast<std::uint32_t>(milliseconds));
        probe.at = stage::finished;
        return;
    }
}

// The rest of a probe whose name lookup ended: the request when the name
// resolved, else the pause, which runs from the lookup's end.
void lookup_ended(echo_probe &probe, const lookup_outcome &outcome, int probes,
                  std::int64_t pause_us)
{
    probe.lookup_error = outcome.error;
    timeval now{};
    if (!read_clock(now)) {
        probe.at = stage::finished;
        return;
    }
    if (!outcome.address) {
        fail_probe(probe, probes, microseconds_of(now), pause_us);
        return;
    }
    take_address(probe, *outcome.address);
    send_request(probe, probes, microseconds_of(now), pause_us);
}

// Starts the probes that are due. A name not yet resolved is looked up
// anew for each probe, beside everything else, and the probe goes on once
// the lookup ends; a host known by its address is sent its request at once.
void start_due_probes(std::vector<echo_probe> &probes, int count, std::int64_t now,
                      std::int64_t pause_us)
{
    for (echo_probe &probe : probes) {
        if (probe.at != stage::pausing || now < probe.due)
            continue;
        ++probe.probes_made;
        if (!probe.addressed) {
            if (const std::optional<peer_address> literal = literal_address(probe.host))
                take_address(probe, *literal);
        }
        if (probe.addressed) {
            send_request(probe, count, now, pause_us);
            continue;
        }
        probe.lookup = name_lookup::start(probe.host);
        if (probe.lookup) {
            probe.at = stage::resolving;
            continue;
        }
        // Without a thread for it the lookup runs here, holding up the rest.
        lookup_ended(probe, resolve(probe.host), count, pause_us);
    }
}

constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// What a turn sleeps on in poll, and whose each descriptor is.
struct poll_list {
    std::vector<pollfd> fds;
    std::vector<echo_probe *> owners;

    void add(int fd, echo_probe &probe)
    {
        fds.push_back(pollfd{fd, POLLIN, 0});
        owners.push_back(&probe);
    }
};

// Ends the waits that ran out and lists what the turn waits for: the time
// the next probe or wait is due (never when none), or nothing when every
// probe finished.
std::optional<std::int64_t> plan_turn(std::vector<echo_probe> &probes, int count,
                                      std::int64_t now, std::int64_t pause_us, poll_list &polled)
{
    std::int64_t next = never;
    bool running = false;
    polled.fds.clear();
    polled.owners.clear();
    for (echo_probe &probe : probes) {
        if (probe.at == stage::awaiting_reply && now >= probe.due)
            fail_probe(probe, count, now, pause_us);
        if (probe.at == stage::finished)
            continue;
        running = true;
        if (probe.at == stage::resolving) {
            // Ends when the resolver gives up, at the latest.
            polled.add(probe.lookup->fd(), probe);
            continue;
        }
        next = std::min(next, probe.due);
        if (probe.at == stage::awaiting_reply)
            polled.add(probe.socket_of(*probe.address.family).fd.get(), probe);
    }
    if (!running)
        return std::nullopt;
    return next;
}

// Rounded up: waking before the time would only turn the loop.
int poll_timeout_ms(std::int64_t next, std::int64_t now)
{
    if (next == never)
        return -1;
    return static_cast<int>((std::max<std::int64_t>(next - now, 0) + 999) / 1000);
}

// Runs every host's probes on its own schedule until each has its answer
// or has had its probes. Each turn starts what is due, ends waits that ran
// out and sleeps in poll until the next of these, a datagram or the end of
// a name lookup, so the whole lasts as long as the slowest host: at most
// probes times the wait or the lookup, plus the pauses.
void run_probes(std::vector<echo_probe> &probes, int count, std::int64_t pause_us)
{
    poll_list polled;
    polled.fds.reserve(probes.size());
    polled.owners.reserve(probes.size());
    for (;;) {
        timeval clock{};
        if (!read_clock(clock))
            break;
        start_due_probes(probes, count, microseconds_of(clock), pause_us);
        if (!read_clock(clock))
            break;
        const std::int64_t now = microseconds_of(clock);
        const std::optional<std::int64_t> next = plan_turn(probes, count, now, pause_us, polled);
        if (!next)
            return;
        const int ready = poll(polled.fds.data(), polled.fds.size(), poll_timeout_ms(*next, now));
        if (ready < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; ready > 0 && i < polled.fds.size(); ++i) {
            if (polled.fds[i].revents == 0)
                continue;
            echo_probe &probe = *polled.owners[i];
            if (probe.at != stage::resolving) {
                read_replies(probe, count, pause_us);
                continue;
            }
            lookup_ended(probe, probe.lookup->answer(), count, pause_us);
        }
    }
    // The lookups still running end with their owners, when the resolver
    // gives up.
    for (echo_probe &probe : probes)
        probe.at = stage::finished;
}

} // namespace

} // namespace probe_detail

probe_phase get_ping_reply_times(const std::vector<std::string> &hosts, int probes,
                                 std::chrono::microseconds pause)
{
    using namespace probe_detail;
    std::vector<echo_probe> state(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i)
        state[i].host = hosts[i];
    if (open_sockets(state))
        run_probes(state, probes, pause.count());
    probe_phase phase;
    phase.reply_times.reserve(state.size());
    phase.lookup_errors.reserve(state.size());
    for (const echo_probe &probe : state) {
        phase.reply_times.push_back(probe.reply_time);
        phase.lookup_errors.push_back(probe.addressed ? 0 : probe.lookup_error);
        // The socket the host needed: that of its address's family, IPv4's
        // when it never had an address.
        const echo_family &family = probe.addressed ? *probe.address.family : ipv4_echo;
        const echo_socket &socket = probe.socket_of(family);
        if (socket.fd.valid() || socket.socket_error == 0)
            continue;
        if (&family == &ipv6_echo)
            phase.icmpv6_socket_error = socket.socket_error;
        else
            phase.socket_error = socket.socket_error;
    }
    return phase;
}

int get_ping_reply_time(const char *host)
{
    return get_ping_reply_times({host}, 1, std::chrono::microseconds(0)).reply_times.front();
}
