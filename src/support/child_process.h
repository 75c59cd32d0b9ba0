// Runs an outside program as a child process, from an argument list and
// never through a shell. A child never outlives the program: it is killed
// when the program dies, however that happens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct child_setup {
    // Receives the child's standard output and standard error; -1 leaves
    // them as they are.
    int output_fd = -1;
    // What the child reads on its standard input, from a file in memory
    // that no other process can open: what it reads there is never on its
    // command line. Absent leaves standard input as it is.
    std::optional<std::string> input;
    // Descriptors the child keeps open besides its standard ones; every
    // other one is closed at exec, the program's own and those it
    // inherited alike.
    std::vector<int> inherited_fds;
    // Asked every watch_interval while the child runs; when it answers
    // false the child is killed.
    std::function<bool()> keep_running;
    std::chrono::milliseconds watch_interval{2000};
    // The most a file the child writes may hold (RLIMIT_FSIZE): a write
    // past it stops short there and the child gets SIGXFSZ, which ends it.
    std::optional<std::uint64_t> file_size_limit;
    // Permission bits added to the child's file mode creation mask (the
    // umask it inherits, and these): no file the child creates has them
    // from its first instant, whatever mask the program was started with.
    // The program's own mask stays as it is.
    mode_t umask_bits = 0;
};

// How a child ended.
struct child_outcome {
    enum class how { exited, signalled, stopped, not_started };
    how ended = how::not_started;
    // The exit status, the signal, nothing (stopped), or the errno that kept
    // the program from starting.
    int value = 0;

    bool exited_with(int status) const { return ended == how::exited && value == status; }
};

// Starts argv[0], found through the executable search path, and waits for
// its end.
child_outcome run_child(const std::vector<std::string> &argv, const child_setup &setup);

// The command as the log shows it: the arguments joined by single blanks.
std::string command_text(const std::vector<std::string> &argv);
