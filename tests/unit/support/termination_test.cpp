#include "support/child_process.h"
#include "support/termination.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A process of its own runs a child and gets the signal while it waits:
// its handler must kill and reap the child, remove both noted files (and
// only those) and end the process by that very signal.
TEST(Termination, EndsTheChildRemovesTheFilesAndDiesOfTheSameSignal)
{
    // The test forks a runner of its own, and a plain fork can hang under
    // qemu-user; the program's end-to-end signal tests cover it there.
    if (const char *emulator = test_support::emulator())
        GTEST_SKIP() << "fork under " << emulator;
    for (int sig : terminating_signals) {
        SCOPED_TRACE(sig);
        char temporary[] = "/tmp/termination-XXXXXX";
        char second[] = "/tmp/termination-second-XXXXXX";
        char forgotten[] = "/tmp/termination-forgotten-XXXXXX";
        for (char *name : {temporary, second, forgotten}) {
            int fd = mkstemp(name);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        const std::string pid_file = std::string(temporary) + ".child";

        pid_t runner = fork();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            end_cleanly_on_signals();
            {
                termination_block held;
                note_temporary_file(forgotten);
                note_temporary_file(temporary);
                forget_temporary_file(forgotten);
                note_temporary_file(second);
            }
            child_setup setup;
            setup.watch_interval = std::chrono::milliseconds(50);
            setup.keep_running = [&] {
                if (access(pid_file.c_str(), F_OK) == 0)
                    raise(sig);
                return true;
            };
            run_child({"sh", "-c", "echo $$ > " + pid_file + "; exec sleep 600"}, setup);
            _exit(99);
        }

        // The child sleeps for far longer than this: the runner ends in
        // time only when its handler killed the child.
        int status = 0;
        pid_t ended = 0;
        for (int tick = 0; tick < 200 && ended == 0; ++tick) {
            ended = waitpid(runner, &status, WNOHANG);
            if (ended == 0)
                usleep(100000);
        }
        if (ended == 0) {
            kill(runner, SIGKILL);
            waitpid(runner, &status, 0);
        }
        ASSERT_EQ(ended, runner) << "the child was waited for, not ended";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_NE(access(temporary, F_OK), 0);
        EXPECT_NE(access(second, F_OK), 0);
        EXPECT_EQ(access(forgotten, F_OK), 0);
        unlink(forgotten);
        pid_t child = 0;
        std::ifstream{pid_file} >> child;
        ASSERT_GT(child, 0);
        // Reaped by the handler: no such process any more.
        EXPECT_NE(kill(child, 0), 0);
        EXPECT_EQ(errno, ESRCH);
        unlink(pid_file.c_str());
    }
}

// An allocation that finds no memory ends the run where it stands, as a
// terminating signal would: the child killed and reaped, the noted file
// removed, the entry logged, and an exit status of 0 with nothing printed.
TEST(Termination, OutOfMemoryEndsTheRunCleanly)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator reports the allocation itself";
#endif
    if (const char *emulator = test_support::emulator())
        GTEST_SKIP() << "fork under " << emulator;
    char temporary[] = "/tmp/out-of-memory-XXXXXX";
    int fd = mkstemp(temporary);
    ASSERT_GE(fd, 0);
    close(fd);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        end_cleanly_on_out_of_memory();
        pid_t child = fork();
        if (child == 0) {
            setpgid(0, 0);
            pause();
            _exit(98);
        }
        {
            termination_block held;
            note_running_child(child);
            note_temporary_file(temporary);
        }
        (void)!write(ready[1], &child, sizeof child);
        // More than any address space holds.
        void *never = ::operator new(static_cast<std::size_t>(-1) / 2);
        std::printf("allocated %p\n", never);
        _exit(99);
    }
    close(ready[1]);
    pid_t child = 0;
    ASSERT_EQ(read(ready[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(ready[0]);
    int status = 0;
    pid_t ended = 0;
    for (int tick = 0; tick < 200 && ended == 0; ++tick) {
        ended = waitpid(runner, &status, WNOHANG);
        if (ended == 0)
            usleep(50000);
    }
    if (ended == 0) {
        kill(runner, SIGKILL);
        kill(child, SIGKILL);
        waitpid(runner, &status, 0);
    }
    ASSERT_EQ(ended, runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(access(temporary, F_OK), 0);
    EXPECT_NE(kill(child, 0), 0);
    EXPECT_EQ(errno, ESRCH);
    const std::vector<std::string> messages = test_support::log_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "error: out of memory");
}

TEST(Termination, NotesAtMostTwoFiles)
{
    termination_block held;
    EXPECT_TRUE(note_temporary_file("/tmp/first"));
    EXPECT_TRUE(note_temporary_file("/tmp/second"));
    EXPECT_FALSE(note_temporary_file("/tmp/third"));
    forget_temporary_file("/tmp/first");
    EXPECT_TRUE(note_temporary_file("/tmp/third"));
    EXPECT_FALSE(note_temporary_file(std::string(5000, 'x').c_str()));
    forget_temporary_file("/tmp/second");
    forget_temporary_file("/tmp/third");
}

} // namespace
