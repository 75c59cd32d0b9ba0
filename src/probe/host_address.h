// A host's address: the host written as an address, or its name looked up,
// on a thread of its own where one can be had. Private to the probe.
#pragma once

#include "probe/echo_family.h"

#include "support/unique_fd.h"

#include <optional>
#include <string>
#include <pthread.h>

namespace probe_detail {

// The host's address when it is written as one, in the first family that
// reads it.
std::optional<peer_address> literal_address(const std::string &host);

// What a lookup came to: the address, or the resolver's reason that there
// is none (a getaddrinfo error, for gai_strerror).
struct lookup_outcome {
    std::optional<peer_address> address;
    int error = 0;
};

// The host's address, through the system's name lookup unless it is
// written as one: both families asked for, those the device has an address
// of, and the first the resolver returns taken. Blocks for as long as the
// resolver takes: up to its whole time-out for a name server that never
// answers.
lookup_outcome resolve(const std::string &host);

// One host's name looked up on a thread of its own, so that a lookup that
// waits out the resolver's time-out holds up no other host. The thread
// writes what the lookup came to into a pipe; the probes poll the pipe's
// read end beside their sockets. The owner waits for the thread's end only
// when it goes or takes the next lookup: the thread has by then long ended,
// and the probes never wait for a thread that the scheduler has yet to run
// to its end.
class name_lookup {
public:
    // Nothing when no pipe or thread can be had.
    static std::optional<name_lookup> start(const std::string &host);

    name_lookup(name_lookup &&other) noexcept;
    name_lookup &operator=(name_lookup &&other) noexcept;
    name_lookup(const name_lookup &) = delete;
    name_lookup &operator=(const name_lookup &) = delete;
    ~name_lookup() { wait(); }

    // Readable once the lookup ended.
    int fd() const { return answer_.get(); }

    // The address found, or why there is none; call once fd() is readable.
    lookup_outcome answer() const;

private:
    name_lookup(unique_fd answer, pthread_t thread);
    void wait();

    unique_fd answer_;
    // Joined when the lookup is done with.
    std::optional<pthread_t> thread_;
};

} // namespace probe_detail
