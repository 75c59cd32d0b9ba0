// ICMP echo probe: echo requests to several hosts at once, each over a
// socket of its own, and each host's round trip in whole milliseconds.
#include "probe/ping.h"

#include "support/c_owners.h"
#include "support/file_read.h"
#include "support/termination.h"
#include "support/unique_fd.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
// After netinet/in.h, whose definitions it then leaves alone.
#include <linux/icmp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int echo_request_length = 64;
constexpr int receive_buffer_length = 64;
constexpr int socket_receive_buffer = 51200;
constexpr std::int64_t reply_wait_us = 10 * 1000000;
constexpr const char *protocol_name = "icmp";
constexpr std::uint8_t icmp_echo_request = 8;
constexpr std::uint8_t icmp_echo_reply = 0;
constexpr int icmp_header_length = 8;
constexpr int send_time_length = 16;
constexpr int failure = -1;
// Datagrams read from one socket before the others get their turn.
constexpr int datagrams_per_turn = 16;

using echo_request = std::array<std::uint8_t, echo_request_length>;

std::uint16_t process_identifier()
{
    return static_cast<std::uint16_t>(getpid() & 0xffff);
}

// The round trip runs on the monotonic clock so that setting the wall clock
// while a probe waits cannot distort it; the request still carries the
// time as seconds and microseconds.
bool read_clock(timeval &now)
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return false;
    now.tv_sec = ts.tv_sec;
    now.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return true;
}

std::int64_t microseconds_of(const timeval &tv)
{
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The send time as the request carries it: seconds, then microseconds.
timeval send_time_at(const std::uint8_t *bytes)
{
    std::int64_t seconds;
    std::int64_t microseconds;
    std::memcpy(&seconds, bytes, sizeof seconds);
    std::memcpy(&microseconds, bytes + 8, sizeof microseconds);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>(microseconds);
    return tv;
}

std::uint16_t cal_chksum(const std::uint8_t *data, int length)
{
    std::uint32_t sum = 0;
    int left = length;
    const std::uint8_t *p = data;
    while (left > 1) {
        std::uint16_t word;
        std::memcpy(&word, p, sizeof word);
        sum += word;
        p += 2;
        left -= 2;
    }
    if (left == 1) {
        const std::uint8_t last[2] = {*p, 0};
        std::uint16_t word;
        std::memcpy(&word, last, sizeof word);
        sum += word;
    }
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

int pack(int sequence, echo_request &buffer)
{
    echo_request packet{};
    packet[0] = icmp_echo_request;
    packet[1] = 0;
    const std::uint16_t sequence_field = htons(static_cast<std::uint16_t>(sequence & 0xffff));
    std::memcpy(&packet[6], &sequence_field, sizeof sequence_field);
    const std::uint16_t identifier = htons(process_identifier());
    std::memcpy(&packet[4], &identifier, sizeof identifier);

    timeval now{};
    if (!read_clock(now))
        return failure;
    const std::int64_t seconds = now.tv_sec;
    const std::int64_t microseconds = now.tv_usec;
    std::memcpy(&packet[8], &seconds, sizeof seconds);
    std::memcpy(&packet[16], &microseconds, sizeof microseconds);

    // Stored as computed: the one's complement sum comes out right in
    // either byte order.
    const std::uint16_t checksum = cal_chksum(packet.data(), echo_request_length);
    std::memcpy(&packet[2], &checksum, sizeof checksum);

    buffer = packet;
    return echo_request_length;
}

// Reads one datagram as its socket delivered it: a raw socket hands over
// the IPv4 header too, an ICMP datagram socket the ICMP message alone.
// 0 and the echoed send time for an echo reply carrying identifier; -1 for
// anything else.
int unpack(const std::uint8_t *buffer, int count, bool with_ip_header, std::uint16_t identifier,
           timeval &sent)
{
    if (count <= 0)
        return failure;
    const int header_length = with_ip_header ? (buffer[0] & 0x0f) * 4 : 0;
    if (count - header_length < icmp_header_length)
        return failure;
    const std::uint8_t *icmp = buffer + header_length;
    if (icmp[0] != icmp_echo_reply)
        return failure;
    std::uint16_t echoed_identifier;
    std::memcpy(&echoed_identifier, icmp + 4, sizeof echoed_identifier);
    if (ntohs(echoed_identifier) != identifier)
        return failure;

    std::uint8_t send_time[send_time_length] = {};
    const int received = std::min(send_time_length, count - header_length - icmp_header_length);
    std::memcpy(send_time, icmp + icmp_header_length, static_cast<std::size_t>(received));
    sent = send_time_at(send_time);
    return 0;
}

// The earlier value is echoed by the peer and may hold anything, so the
// arithmetic wraps rather than overflows.
void tv_sub(timeval &later, const timeval &earlier)
{
    std::uint64_t seconds = static_cast<std::uint64_t>(later.tv_sec) -
                            static_cast<std::uint64_t>(earlier.tv_sec);
    std::uint64_t microseconds = static_cast<std::uint64_t>(later.tv_usec) -
                                 static_cast<std::uint64_t>(earlier.tv_usec);
    if (later.tv_usec < earlier.tv_usec) {
        seconds -= 1;
        microseconds += 1000000;
    }
    later.tv_sec = static_cast<time_t>(seconds);
    later.tv_usec = static_cast<suseconds_t>(microseconds);
}

// The host's IPv4 address when the text is one in dotted form. inet_addr
// answers INADDR_NONE for text that is no address, and also for
// "255.255.255.255"; both go on to the name lookup.
std::optional<in_addr> dotted_address(const std::string &host)
{
    in_addr address{};
    address.s_addr = inet_addr(host.c_str());
    if (address.s_addr == INADDR_NONE)
        return std::nullopt;
    return address;
}

// The host's IPv4 address through the system's name lookup, which blocks
// for as long as the resolver takes: up to its whole time-out for a name
// server that never answers.
std::optional<in_addr> look_up(const std::string &host)
{
    if (const std::optional<in_addr> dotted = dotted_address(host))
        return dotted;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return std::nullopt;
    const addrinfo_owner owner(found);
    if (found == nullptr || found->ai_addr == nullptr ||
        found->ai_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return std::nullopt;
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    return address.sin_addr;
}

// One host's name looked up on a thread of its own, so that a lookup that
// waits out the resolver's time-out holds up no other host. The thread
// writes the address into a pipe, or closes it without a word when the
// name did not resolve; the probes poll the pipe's read end beside their
// sockets. The owner waits for the thread's end only when it goes or takes
// the next lookup: the thread has by then long ended, and the probes never
// wait for a thread that the scheduler has yet to run to its end.
class name_lookup {
public:
    // Nothing when no pipe or thread can be had.
    static std::optional<name_lookup> start(const std::string &host)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return std::nullopt;
        unique_fd answer(ends[0]);
        unique_fd writer(ends[1]);
        // The thread takes its signal mask from its creator: the
        // terminating signals are handled where the program runs, never in
        // a lookup. A fault's signal (SIGSEGV, SIGBUS, ...) stays open: one
        // raised while it is blocked leaves the process undefined.
        const termination_block blocked;
        if (!blocked.blocked())
            return std::nullopt;
        try {
            std::thread thread(
                [host, writer = std::move(writer)]() {
                    if (const std::optional<in_addr> address = look_up(host)) {
                        // Four bytes reach a pipe whole or not at all; when
                        // the write fails, the reader finds the pipe closed
                        // and takes the lookup for failed, as it then is.
                        const ssize_t written = write(writer.get(), &*address, sizeof *address);
                        (void)written;
                    }
                });
            return name_lookup(std::move(answer), std::move(thread));
        } catch (const std::system_error &) {
            return std::nullopt;
        } catch (const std::bad_alloc &) {
            return std::nullopt;
        }
    }

    name_lookup(name_lookup &&) = default;
    name_lookup &operator=(name_lookup &&other) noexcept
    {
        if (this != &other) {
            wait();
            answer_ = std::move(other.answer_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    name_lookup(const name_lookup &) = delete;
    name_lookup &operator=(const name_lookup &) = delete;
    ~name_lookup() { wait(); }

    // Readable once the lookup ended.
    int fd() const { return answer_.get(); }

    // The address found, or nothing; call once fd() is readable.
    std::optional<in_addr> answer() const
    {
        in_addr address{};
        const ssize_t got = read_some(answer_.get(), &address, sizeof address);
        if (got != static_cast<ssize_t>(sizeof address))
            return std::nullopt;
        return address;
    }

private:
    void wait()
    {
        if (thread_.joinable())
            thread_.join();
    }

    name_lookup(unique_fd answer, std::thread thread)
        : answer_(std::move(answer)), thread_(std::move(thread))
    {
    }

    unique_fd answer_;
    std::thread thread_;
};

std::optional<int> icmp_protocol()
{
    protoent entry{};
    protoent *found = nullptr;
    std::array<char, 1024> buffer{};
    if (getprotobyname_r(protocol_name, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return found->p_proto;
}

enum class stage {
    // Before a probe, and in the pause after one that failed.
    pausing,
    // The probe's name lookup runs.
    resolving,
    awaiting_reply,
    finished,
};

// One host: its socket and where its probes stand. Each probe first gets
// what the earlier ones could not: the host's address, a socket, the
// socket's set-up.
struct echo_probe {
    std::string host;
    sockaddr_in address{};
    bool addressed = false;
    unique_fd fd;
    bool raw = false;
    bool connected = false;
    // errno of the last attempt to open a socket, while none could be had.
    int socket_error = 0;
    std::optional<name_lookup> lookup;
    // What the host's echo replies carry: the process's identifier on a raw
    // socket, the socket's own on a datagram socket, where the kernel sets it.
    std::uint16_t identifier = 0;
    int probes_made = 0;
    stage at = stage::pausing;
    // The send time written into the request out.
    timeval sent{};
    // While awaiting a reply the end of the wait, while pausing when the
    // next probe starts.
    std::int64_t due = 0;
    int reply_time = failure;
};

// True for the answer to the request out: an echo reply from the probed
// host, with the identifier and the send time of that request. Anything
// else (another program's replies, ICMP errors, late answers to an earlier
// request) is no answer to it.
bool answers(const echo_probe &probe, const std::uint8_t *buffer, int count,
             const sockaddr_in &from)
{
    timeval echoed{};
    return from.sin_addr.s_addr == probe.address.sin_addr.s_addr &&
           unpack(buffer, count, probe.raw, probe.identifier, echoed) == 0 &&
           echoed.tv_sec == probe.sent.tv_sec && echoed.tv_usec == probe.sent.tv_usec;
}

void take_address(echo_probe &probe, const in_addr &address)
{
    probe.address = sockaddr_in{};
    probe.address.sin_family = AF_INET;
    probe.address.sin_addr = address;
    probe.addressed = true;
}

// Sets up the socket the probes of one host use; false when it cannot serve
// yet. Called again before a later probe after a failure.
bool set_socket(echo_probe &probe)
{
    const int fd = probe.fd.get();
    // Fatal: room for the datagrams that arrive while a reply is awaited.
    const int receive_buffer = socket_receive_buffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0)
        return false;
    if (probe.raw) {
        // Not fatal: a raw socket is then handed every ICMP message the
        // host receives, and the reading skips them itself. Emulators that
        // run the program for another architecture may not know the option.
        icmp_filter echo_replies_only{};
        echo_replies_only.data = ~(1u << ICMP_ECHOREPLY);
        (void)setsockopt(fd, SOL_RAW, ICMP_FILTER, &echo_replies_only, sizeof echo_replies_only);
    }
    // Fatal, as sending to the host would fail the same way. Connected, a
    // raw socket queues the datagrams of this host alone.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&probe.address), sizeof probe.address) != 0)
        return false;
    if (probe.raw) {
        probe.identifier = process_identifier();
        return true;
    }
    // A datagram socket got its identifier, its port, when it connected;
    // without it no reply could be recognised.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return false;
    probe.identifier = ntohs(local.sin_port);
    return true;
}

// Opens the probe's socket of the type given, noting why when it fails.
void open_socket(echo_probe &probe, int type, const std::optional<int> &protocol)
{
    if (!protocol) {
        probe.socket_error = ENOPROTOOPT;
        return;
    }
    probe.fd.reset(socket(AF_INET, type, *protocol));
    probe.raw = type == SOCK_RAW;
    probe.socket_error = probe.fd.valid() ? 0 : errno;
}

// An ICMP datagram socket, which the system grants the groups of
// net.ipv4.ping_group_range without any privilege.
void open_datagram_socket(echo_probe &probe)
{
    open_socket(probe, SOCK_DGRAM, icmp_protocol());
}

// Opens a socket for every host before any probe, whether its name resolves
// yet or not. A raw socket needs root or the raw-network capability; the
// effective user id goes to 0 once, for the creation of all of them, and is
// back before any probe starts, so that nothing else ever runs with it.
// Where no raw socket can be had, an ICMP datagram socket serves; a host
// left without either tries for a datagram socket again before each probe.
// false when the effective user id could not be restored: then no socket
// is kept and nothing is probed.
bool open_sockets(std::vector<echo_probe> &probes)
{
    if (const std::optional<int> protocol = icmp_protocol()) {
        const uid_t euid = geteuid();
        const bool raised = seteuid(0) == 0;
        for (echo_probe &probe : probes)
            open_socket(probe, SOCK_RAW, protocol);
        if (raised && seteuid(euid) != 0) {
            for (echo_probe &probe : probes) {
                probe.fd.reset();
                probe.at = stage::finished;
            }
            return false;
        }
    }
    for (echo_probe &probe : probes) {
        if (!probe.fd.valid())
            open_datagram_socket(probe);
    }
    return true;
}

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
    if (!probe.fd.valid())
        open_datagram_socket(probe);
    if (probe.fd.valid() && !probe.connected)
        probe.connected = set_socket(probe);
    echo_request packet{};
    if (!probe.connected || pack(0, packet) < 0 ||
        send(probe.fd.get(), packet.data(), packet.size(), 0) < 0) {
        fail_probe(probe, probes, now, pause_us);
        return;
    }
    probe.sent = send_time_at(&packet[8]);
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
    for (int turn = 0; turn < datagrams_per_turn; ++turn) {
        std::array<std::uint8_t, receive_buffer_length> buffer{};
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t count = recvfrom(probe.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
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
void lookup_ended(echo_probe &probe, const std::optional<in_addr> &address, int probes,
                  std::int64_t pause_us)
{
    timeval now{};
    if (!read_clock(now)) {
        probe.at = stage::finished;
        return;
    }
    if (!address) {
        fail_probe(probe, probes, microseconds_of(now), pause_us);
        return;
    }
    take_address(probe, *address);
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
            if (const std::optional<in_addr> dotted = dotted_address(probe.host))
                take_address(probe, *dotted);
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
        lookup_ended(probe, look_up(probe.host), count, pause_us);
    }
}

// Runs every host's probes on its own schedule until each has its answer
// or has had its probes. Each turn starts what is due, ends waits that ran
// out and sleeps in poll until the next of these, a datagram or the end of
// a name lookup, so the whole lasts as long as the slowest host: at most
// probes times the wait or the lookup, plus the pauses.
void run_probes(std::vector<echo_probe> &probes, int count, std::int64_t pause_us)
{
    std::vector<pollfd> polled;
    std::vector<echo_probe *> owners;
    polled.reserve(probes.size());
    owners.reserve(probes.size());
    for (;;) {
        timeval clock{};
        if (!read_clock(clock))
            break;
        std::int64_t now = microseconds_of(clock);
        start_due_probes(probes, count, now, pause_us);
        if (!read_clock(clock))
            break;
        now = microseconds_of(clock);
        constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
        std::int64_t next = never;
        bool running = false;
        polled.clear();
        owners.clear();
        for (echo_probe &probe : probes) {
            if (probe.at == stage::awaiting_reply && now >= probe.due)
                fail_probe(probe, count, now, pause_us);
            if (probe.at == stage::finished)
                continue;
            running = true;
            if (probe.at == stage::resolving) {
                // Ends when the resolver gives up, at the latest.
                polled.push_back(pollfd{probe.lookup->fd(), POLLIN, 0});
                owners.push_back(&probe);
                continue;
            }
            next = std::min(next, probe.due);
            if (probe.at == stage::awaiting_reply) {
                polled.push_back(pollfd{probe.fd.get(), POLLIN, 0});
                owners.push_back(&probe);
            }
        }
        if (!running)
            return;
        // Rounded up: waking before the time would only turn the loop.
        const int timeout_ms =
            next == never ? -1
                          : static_cast<int>((std::max<std::int64_t>(next - now, 0) + 999) / 1000);
        const int ready = poll(polled.data(), polled.size(), timeout_ms);
        if (ready < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; ready > 0 && i < polled.size(); ++i) {
            if (polled[i].revents == 0)
                continue;
            echo_probe &probe = *owners[i];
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

probe_phase get_ping_reply_times(const std::vector<std::string> &hosts, int probes,
                                 std::chrono::microseconds pause)
{
    std::vector<echo_probe> state(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i)
        state[i].host = hosts[i];
    if (open_sockets(state))
        run_probes(state, probes, pause.count());
    probe_phase phase;
    phase.reply_times.reserve(state.size());
    for (const echo_probe &probe : state) {
        phase.reply_times.push_back(probe.reply_time);
        if (!probe.fd.valid() && probe.socket_error != 0)
            phase.socket_error = probe.socket_error;
    }
    return phase;
}

int get_ping_reply_time(const char *host)
{
    return get_ping_reply_times({host}, 1, std::chrono::microseconds(0)).reply_times.front();
}
