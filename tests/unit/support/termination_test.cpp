#include "support/child_process.h"
#include "support/termination.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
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
