// A host's address, written as one or looked up.
#include "probe/host_address.h"

#include "support/c_owners.h"
#include "support/file_read.h"
#include "support/termination.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <limits.h>

#include <memory>
#include <pthread.h>
#include <utility>

namespace probe_detail {

namespace {

// What the lookup's thread writes into its pipe.
struct lookup_message {
    peer_address address;
    bool found = false;
    int error = 0;
};

static_assert(sizeof(lookup_message) <= PIPE_BUF, "a write of more may reach the pipe in parts");

lookup_outcome not_found(int error)
{
    lookup_outcome outcome;
    outcome.error = error;
    return outcome;
}

} // namespace

std::optional<peer_address> literal_address(const std::string &host)
{
    for (const echo_family *family : echo_families) {
        if (std::optional<peer_address> address = family->literal(host))
            return address;
    }
    return std::nullopt;
}

lookup_outcome resolve(const std::string &host)
{
    if (std::optional<peer_address> literal = literal_address(host))
        return lookup_outcome{literal, 0};
    addrinfo hints{};
    hints.ai_family = lookup_domain;
    hints.ai_socktype = SOCK_DGRAM;
    // The other numeric forms ("255.255.255.255", "0x7f.1") first, which
    // the address configuration has no say in: with it considered, a
    // device without an address beyond loopback reads none of them.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        found = nullptr;
        // A name: only the families the device has an address of.
        hints.ai_flags = AI_ADDRCONFIG;
        if (const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0)
            return not_found(error);
    }
    const addrinfo_owner owner(found);
    if (found == nullptr || found->ai_addr == nullptr)
        return not_found(EAI_NONAME);
    const echo_family *family = family_of(found->ai_family);
    if (family == nullptr)
        return not_found(EAI_FAMILY);
    std::optional<peer_address> address = family->found(found->ai_addr, found->ai_addrlen);
    if (!address)
        return not_found(EAI_FAMILY);
    return lookup_outcome{address, 0};
}

namespace {

// What a lookup's thread owns.
struct lookup_job {
    std::string host;
    unique_fd writer;
};

extern "C" void *run_lookup(void *given)
{
    const std::unique_ptr<lookup_job> job{static_cast<lookup_job *>(given)};
    const lookup_outcome outcome = resolve(job->host);
    lookup_message message;
    if (outcome.address)
        message.address = *outcome.address;
    message.found = outcome.address.has_value();
    message.error = outcome.error;
    // No more than PIPE_BUF bytes reach a pipe whole or not at all; when
    // the write fails, the reader finds the pipe closed and takes the
    // lookup for failed, as it then is.
    const ssize_t written = write(job->writer.get(), &message, sizeof message);
    (void)written;
    return nullptr;
}

} // namespace

std::optional<name_lookup> name_lookup::start(const std::string &host)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return std::nullopt;
    unique_fd answer(ends[0]);
    unique_fd writer(ends[1]);
    // The thread takes its signal mask from its creator: the terminating
    // signals are handled where the program runs, never in a lookup. A
    // fault's signal (SIGSEGV, SIGBUS, ...) stays open: one raised while it
    // is blocked leaves the process undefined.
    const termination_block blocked;
    if (!blocked.blocked())
        return std::nullopt;
    auto job = std::make_unique<lookup_job>(lookup_job{host, std::move(writer)});
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_lookup, job.get()) != 0)
        return std::nullopt;
    (void)job.release(); // the thread's now
    return name_lookup(std::move(answer), thread);
}

name_lookup &name_lookup::operator=(name_lookup &&other) noexcept
{
    if (this != &other) {
        wait();
        answer_ = std::move(other.answer_);
        thread_ = std::exchange(other.thread_, std::nullopt);
    }
    return *this;
}

lookup_outcome name_lookup::answer() const
{
    lookup_message message;
    const ssize_t got = read_some(answer_.get(), &message, sizeof message);
    if (got != static_cast<ssize_t>(sizeof message))
        return not_found(EAI_SYSTEM);
    if (!message.found)
        return not_found(message.error);
    return lookup_outcome{message.address, 0};
}

name_lookup::name_lookup(unique_fd answer, pthread_t thread)
    : answer_(std::move(answer)), thread_(thread)
{
}

name_lookup::name_lookup(name_lookup &&other) noexcept
    : answer_(std::move(other.answer_)), thread_(std::exchange(other.thread_, std::nullopt))
{
}

void name_lookup::wait()
{
    if (thread_)
        (void)pthread_join(*std::exchange(thread_, std::nullopt), nullptr);
}

} // namespace probe_detail
