// Holds a set of signals back for an owner's lifetime; one that arrives
// meanwhile is delivered when the block ends.
#pragma once

#include <csignal>

class signal_block {
public:
    explicit signal_block(const sigset_t &set) : set_(set)
    {
        blocked_ = sigprocmask(SIG_BLOCK, &set_, &before_) == 0;
    }
    ~signal_block()
    {
        // Restoring a mask that sigprocmask handed out cannot fail.
        if (blocked_)
            (void)sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    signal_block(const signal_block &) = delete;
    signal_block &operator=(const signal_block &) = delete;

    bool blocked() const { return blocked_; }
    const sigset_t &set() const { return set_; }
    // The mask as it was before the block.
    const sigset_t &before() const { return before_; }

private:
    sigset_t set_;
    sigset_t before_{};
    bool blocked_;
};
