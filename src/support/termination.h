// What a terminating signal must undo before the program ends by it: the
// running child is killed and reaped, and the temporary files are removed.
// The handler reads only what is
// noted here, and notes are made with those signals held back.
#pragma once

#include "support/signal_block.h"

#include <csignal>
#include <sys/types.h>

// The signals that end the program cleanly: every one whose default
// action ends a process and that can be caught, but those that report a
// fault of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS, SIGABRT), where running more code is not safe; the child still
// dies with the program then, by its parent-death signal. SIGPIPE is here
// too: a write to a closed standard output still ends the program by
// SIGPIPE, after the child and the temporary files are gone. Real-time
// signals are left to their default action.
inline constexpr int terminating_signals[] = {
    SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// The terminating signals as a set.
sigset_t terminating_set();

// Installs the handler for each terminating signal that is not ignored,
// and lets SIGCHLD take its default action, so that children can be waited
// for whatever the program was started with.
void end_cleanly_on_signals();

// Installs the handler for an allocation that finds no memory: the program
// is built without exceptions, so none is thrown. The run ends there as a
// terminating signal ends it (the child killed and reaped, the temporary
// files removed), logged "error: out of memory", and exits 0 with nothing
// more printed: to the updater, a failed check.
void end_cleanly_on_out_of_memory();

// Holds the terminating signals back for its lifetime; one that arrives
// meanwhile is handled when the block ends.
class termination_block : public signal_block {
public:
    termination_block() : signal_block(terminating_set()) {}
};

// The child to kill on a terminating signal; 0 for none. Call with the
// signals held back.
void note_running_child(pid_t pid);
// Files to remove on a terminating signal: the catalogue and its
// signature, while they are fetched. Call both with the signals held back.
inline constexpr int temporary_file_slots = 2;
// False when every slot is taken or the path does not fit the handler's copy.
bool note_temporary_file(const char *path);
// The file is no longer the handler's to remove.
void forget_temporary_file(const char *path);
