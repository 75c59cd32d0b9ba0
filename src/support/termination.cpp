#include "support/termination.h"

#include "support/updater_log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits.h>
#include <new>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t running_child = 0;
struct temporary_file {
    volatile std::sig_atomic_t noted = 0;
    char path[PATH_MAX];
};
temporary_file temporary_files[temporary_file_slots];

// Kills and reaps the running child and removes the noted files; only
// async-signal-safe calls.
void undo_what_is_noted()
{
    pid_t child = running_child;
    if (child > 0) {
        // SIGKILL rather than the signal received: a child may take SIGHUP
        // as an order to go on writing elsewhere. The child leads a process
        // group of its own, which takes anything it started along.
        if (kill(-child, SIGKILL) != 0)
            kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (const temporary_file &file : temporary_files) {
        if (file.noted)
            unlink(file.path);
    }
}

extern "C" void on_terminating_signal(int sig)
{
    // The handler never returns, so errno need not be kept.
    undo_what_is_noted();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void on_out_of_memory()
{
    // A signal now would undo the same things a second time.
    const sigset_t held = terminating_set();
    sigprocmask(SIG_BLOCK, &held, nullptr);
    // The entry may itself want memory: asked again from here, it is
    // passed over.
    static bool logging = false;
    if (!logging) {
        logging = true;
        UPDATER_LOG_AS("check_new_firmware", "error: out of memory");
    }
    undo_what_is_noted();
    _exit(0);
}

} // namespace

sigset_t terminating_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : terminating_signals)
        sigaddset(&set, sig);
    return set;
}

void end_cleanly_on_signals()
{
    struct sigaction action {};
    action.sa_handler = on_terminating_signal;
    // A second terminating signal waits until the first is dealt with.
    action.sa_mask = terminating_set();
    for (int sig : terminating_signals) {
        struct sigaction current {};
        // A signal the starter chose to ignore (nohup) stays ignored.
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        // Without the handler the program still ends on the signal, only
        // less cleanly; nothing better can be done about a failure here.
        (void)sigaction(sig, &action, nullptr);
    }
    // An ignored SIGCHLD, inherited from the starter, would have children
    // reaped before they could be waited for.
    struct sigaction child_default {};
    child_default.sa_handler = SIG_DFL;
    sigemptyset(&child_default.sa_mask);
    (void)sigaction(SIGCHLD, &child_default, nullptr);  // cannot fail for SIGCHLD
}

void end_cleanly_on_out_of_memory()
{
    std::set_new_handler(on_out_of_memory);
}

void note_running_child(pid_t pid)
{
    running_child = pid;
}

bool note_temporary_file(const char *path)
{
    std::size_t length = std::strlen(path);
    for (temporary_file &file : temporary_files) {
        if (file.noted)
            continue;
        if (length >= sizeof file.path)
            return false;
        std::memcpy(file.path, path, length + 1);
        file.noted = 1;
        return true;
    }
    return false;
}

void forget_temporary_file(const char *path)
{
    for (temporary_file &file : temporary_files) {
        if (file.noted && std::strcmp(file.path, path) == 0)
            file.noted = 0;
    }
}
