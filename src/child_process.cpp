#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// A started child. If the owner lets go of it before it was waited for, the
// child is killed and reaped, never left behind as a zombie or an orphan.
class child {
public:
    explicit child(pid_t pid) : pid_(pid) {}
    child(const child &) = delete;
    child &operator=(const child &) = delete;
    ~child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }

    // The raw wait status, or nothing when waiting failed.
    std::optional<int> wait()
    {
        int status = 0;
        pid_t got;
        do {
            got = waitpid(pid_, &status, 0);
        } while (got < 0 && errno == EINTR);
        pid_ = -1;
        if (got < 0)
            return std::nullopt;
        return status;
    }

private:
    pid_t pid_;
};

class spawn_actions {
public:
    spawn_actions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    spawn_actions(const spawn_actions &) = delete;
    spawn_actions &operator=(const spawn_actions &) = delete;
    ~spawn_actions()
    {
        if (ok_)
            posix_spawn_file_actions_destroy(&actions_);
    }
    bool redirect(int fd, int target)
    {
        return ok_ && posix_spawn_file_actions_adddup2(&actions_, fd, target) == 0;
    }
    const posix_spawn_file_actions_t *get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_;
};

} // namespace

std::optional<int> run_child(const std::vector<std::string> &argv, int output_fd)
{
    if (argv.empty())
        return std::nullopt;

    spawn_actions actions;
    if (!actions.redirect(output_fd, STDOUT_FILENO) || !actions.redirect(output_fd, STDERR_FILENO))
        return std::nullopt;

    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ) != 0)
        return std::nullopt;

    child running{pid};
    std::optional<int> status = running.wait();
    if (!status || !WIFEXITED(*status))
        return std::nullopt;
    return WEXITSTATUS(*status);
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
