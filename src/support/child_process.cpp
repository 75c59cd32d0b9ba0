#include "support/child_process.h"

#include "support/file_read.h"
#include "support/signal_block.h"
#include "support/termination.h"
#include "support/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Where the child looks for the program, in order, as execvp would.
std::vector<std::string> program_candidates(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return {name};
    std::string search_path;
    if (const char *path = std::getenv("PATH")) {
        search_path = path;
    } else {
        char fallback[256] = "";
        if (confstr(_CS_PATH, fallback, sizeof fallback) > 0)
            search_path = fallback;
    }
    std::vector<std::string> candidates;
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string::npos)
            end = search_path.size();
        std::string dir = search_path.substr(start, end - start);
        candidates.push_back((dir.empty() ? "." : dir) + "/" + name);
        start = end + 1;
    }
    return candidates;
}

bool redirect(int fd, int target)
{
    if (fd < 0)
        return true;
    if (fd != target)
        return dup2(fd, target) == target;
    // dup2 onto itself would keep close-on-exec.
    return fcntl(fd, F_SETFD, 0) == 0;
}

// Marks every descriptor from 3 on close-on-exec. close_range does it in one
// call since Linux 5.11; before, each possible one is marked in turn.
void close_others_at_exec()
{
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    rlimit open_limit{};
    (void)getrlimit(RLIMIT_NOFILE, &open_limit);  // valid arguments: cannot fail
    for (rlim_t fd = 3; fd < open_limit.rlim_cur; ++fd)
        (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);  // EBADF: not open
}

// The child's input in a memory file, read from its start: unlike a pipe,
// it never blocks the parent, however long the text.
bool input_file(const std::string &text, unique_fd &file)
{
    file = unique_fd{memfd_create("child-input", MFD_CLOEXEC)};
    if (!file.valid())
        return false;
    for (std::size_t done = 0; done < text.size();) {
        ssize_t wrote = write(file.get(), text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return lseek(file.get(), 0, SEEK_SET) == 0;
}

// Caps what the calling process may write into any one file, and makes a
// write past the cap end it (SIGXFSZ, whatever the program inherited): a
// child that only got EFBIG might take it for a passing fault.
bool limit_file_size(std::uint64_t limit)
{
    const rlimit cap{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_FSIZE, &cap) != 0)
        return false;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    return sigaction(SIGXFSZ, &fallback, nullptr) == 0;
}

// Runs in the child between vfork and exec, on the parent's memory: system
// calls only, no allocation, no return.
// Reports why the program could not be started through report_fd.
[[noreturn]] void become_program(const std::vector<char *> &candidates, char *const *args,
                                 const child_setup &setup, int input_fd, pid_t parent,
                                 int report_fd, const sigset_t &parent_mask)
{
    int error = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        error = errno;
    } else if (getppid() != parent) {
        // The parent died before the death signal was asked for.
        error = ESRCH;
    } else if (setpgid(0, 0) != 0) {
        // A group of its own: a signal sent to the program's group (a
        // terminal's ^C, a service manager's SIGHUP) reaches the program
        // alone, which then ends the child itself, before a child such as
        // wget could take it as an order to go on in the background.
        error = errno;
    } else if (!redirect(input_fd, STDIN_FILENO) || !redirect(setup.output_fd, STDOUT_FILENO) ||
               !redirect(setup.output_fd, STDERR_FILENO)) {
        error = errno;
    } else {
        // The report descriptor stays open to the exec, which closes it.
        close_others_at_exec();
        for (int fd : setup.inherited_fds)
            if (fcntl(fd, F_SETFD, 0) != 0)
                error = errno;
    }
    if (error == 0 && setup.file_size_limit && !limit_file_size(*setup.file_size_limit))
        error = errno;
    // The mask is the process's own, not shared through vfork: reading it
    // means setting it, and both calls cannot fail.
    if (setup.umask_bits != 0)
        (void)umask(umask(0) | (setup.umask_bits & 0777));
    sigset_t child_mask = parent_mask;
    if (setup.file_size_limit)
        sigdelset(&child_mask, SIGXFSZ);
    if (error == 0) {
        // Exec resets the program's handlers, but a signal let through
        // before it would run them here, in the child.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        for (int sig : terminating_signals) {
            struct sigaction current {};
            // Valid arguments: neither call can fail.
            (void)sigaction(sig, nullptr, &current);
            if (current.sa_handler != SIG_IGN)
                (void)sigaction(sig, &fallback, nullptr);
        }
        (void)sigprocmask(SIG_SETMASK, &child_mask, nullptr);
        bool denied = false;
        for (char *candidate : candidates) {
            if (!candidate)
                break;
            execve(candidate, args, environ);
            if (errno == EACCES)
                denied = true;
            else if (errno != ENOENT && errno != ENOTDIR)
                break;
        }
        error = (denied && (errno == ENOENT || errno == ENOTDIR)) ? EACCES : errno;
    }
    // The parent reads errno from here; a short write still tells it the
    // program did not start.
    (void)!write(report_fd, &error, sizeof error);
    _exit(127);
}

// Reads what the child reported before exec; 0 once the program runs.
int start_error(int report_fd)
{
    int error = 0;
    ssize_t got = read_some(report_fd, &error, sizeof error);
    if (got == 0)
        return 0;
    return error != 0 ? error : EIO;
}

bool has_exited(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT: the child stays a zombie, so its pid cannot be reused while
    // the signal handler may still kill it.
    int got;
    do {
        got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (got < 0 && errno == EINTR);
    return got < 0 || info.si_pid == pid;
}

timespec as_timespec(std::chrono::nanoseconds span)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    return {static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

// Waits for the child's end, asking setup.keep_running at each interval;
// true when the child had to be stopped.
bool watch_until_exited(pid_t pid, const child_setup &setup, const sigset_t &child_signal)
{
    using clock = std::chrono::steady_clock;
    bool stopped = false;
    clock::time_point next_look = clock::now() + setup.watch_interval;
    while (!has_exited(pid)) {
        // SIGCHLD is blocked, so one sent after the look above stays
        // pending and ends this wait at once.
        if (!setup.keep_running || stopped) {
            (void)sigwaitinfo(&child_signal, nullptr);  // EINTR: look again
            continue;
        }
        clock::duration left = next_look - clock::now();
        if (left > clock::duration::zero()) {
            timespec timeout = as_timespec(left);
            (void)sigtimedwait(&child_signal, nullptr, &timeout);  // EAGAIN: time to look
            continue;
        }
        next_look += setup.watch_interval;
        if (!setup.keep_running()) {
            // The child is still a zombie at worst, so its pid and group
            // are its own.
            if (kill(-pid, SIGKILL) != 0)
                (void)kill(pid, SIGKILL);
            stopped = true;
        }
    }
    return stopped;
}

// SIGCHLD held back, so that a child's end can be waited for with a
// time-out.
sigset_t child_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    return set;
}

child_outcome not_started(int error)
{
    return {child_outcome::how::not_started, error};
}

} // namespace

child_outcome run_child(const std::vector<std::string> &argv, const child_setup &setup)
{
    if (argv.empty())
        return not_started(EINVAL);

    // Everything the child needs is built here: it may not allocate.
    std::vector<std::string> candidates = program_candidates(argv[0]);
    std::vector<char *> candidate_ptrs;
    for (std::string &candidate : candidates)
        candidate_ptrs.push_back(candidate.data());
    candidate_ptrs.push_back(nullptr);
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    unique_fd input;
    if (setup.input && !input_file(*setup.input, input))
        return not_started(errno);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return not_started(errno);
    unique_fd report_read{report[0]};
    unique_fd report_write{report[1]};

    signal_block child_signal{child_signal_set()};
    if (!child_signal.blocked())
        return not_started(errno);
    pid_t pid;
    {
        // Until the pid is noted, a terminating signal waits: it could not
        // reach the child yet.
        termination_block held;
        pid_t parent = getpid();
        // vfork rather than fork: fork's own work in the child (its at-fork
        // handlers) can hang under qemu-user, which the ARM builds are
        // tested with, and the parent waits for the exec anyway.
        pid = vfork();
        if (pid == 0)
            become_program(candidate_ptrs, args.data(), setup, input.get(), parent,
                           report_write.get(), child_signal.before());
        if (pid < 0)
            return not_started(errno);
        note_running_child(pid);
    }
    report_write.reset();
    int error = start_error(report_read.get());

    bool stopped = watch_until_exited(pid, setup, child_signal.set());
    int status = 0;
    pid_t got;
    {
        termination_block held;
        do {
            got = waitpid(pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        note_running_child(0);
    }

    if (error != 0)
        return not_started(error);
    if (stopped)
        return {child_outcome::how::stopped, 0};
    if (got < 0)
        return not_started(errno);
    if (WIFSIGNALED(status))
        return {child_outcome::how::signalled, WTERMSIG(status)};
    return {child_outcome::how::exited, WEXITSTATUS(status)};
}

std::string command_text(const std::vector<std::string> &argv)
{
    std::string text;
    for (const std::string &arg : argv) {
        if (!text.empty())
            text += ' ';
        text += arg;
    }
    return text;
}
