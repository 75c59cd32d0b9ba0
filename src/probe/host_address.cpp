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

static_assert(sizeof(peer_address) <= PIPE_BUF, "a write of more may reach the pipe in parts");

std::optional<peer_address> literal_address(const std::string &host)
{
    for (const echo_family *family : echo_families) {
        if (std::optional<peer_address> address = family->literal(host))
            return address;
    }
    return std::nullopt;
}

std::optional<peer_address> look_up(const std::string &host)
{
    if (std::optional<peer_address> literal = literal_address(host))
        return literal;
    addrinfo hints{};
    hints.ai_family = lookup_domain;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return std::nullopt;
    const addrinfo_owner owner(found);
    if (found == nullptr || found->ai_addr == nullptr)
        return std::nullopt;
    const echo_family *family = family_of(found->ai_family);
    if (family == nullptr)
        return std::nullopt;
    return family->found(found->ai_addr, found->ai_addrlen);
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
    if (const std::optional<peer_address> address = look_up(job->host)) {
        // No more than PIPE_BUF bytes reach a pipe whole or not at all;
        // when the write fails, the reader finds the pipe closed and takes
        // the lookup for failed, as it then is.
        const ssize_t written = write(job->writer.get(), &*address, sizeof *address);
        (void)written;
    }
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

std::optional<peer_address> name_lookup::answer() const
{
    peer_address address;
    const ssize_t got = read_some(answer_.get(), &address, sizeof address);
    if (got != static_cast<ssize_t>(sizeof address))
        return std::nullopt;
    return address;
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
