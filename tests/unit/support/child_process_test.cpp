#include "support/child_process.h"
#include "support/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace {

using how = child_outcome::how;

// The tests' children are small shell commands; the runner itself never
// goes through a shell.
child_outcome run_shell(const std::string &script, child_setup setup = {})
{
    unique_fd null_device{open("/dev/null", O_WRONLY | O_CLOEXEC)};
    if (setup.output_fd < 0)
        setup.output_fd = null_device.get();
    return run_child({"sh", "-c", script}, setup);
}

TEST(RunChild, HandsBackHowTheChildEnded)
{
    child_outcome exited = run_shell("exit 3");
    EXPECT_EQ(exited.ended, how::exited);
    EXPECT_EQ(exited.value, 3);
    EXPECT_TRUE(run_shell("true").exited_with(0));

    child_outcome signalled = run_shell("kill -TERM $$");
    EXPECT_EQ(signalled.ended, how::signalled);
    EXPECT_EQ(signalled.value, SIGTERM);
}

TEST(RunChild, SaysWhyAProgramCouldNotStart)
{
    child_outcome missing = run_child({"no-such-program-here"}, child_setup{});
    EXPECT_EQ(missing.ended, how::not_started);
    EXPECT_EQ(missing.value, ENOENT);

    child_outcome not_a_program = run_child({"/dev/null"}, child_setup{});
    EXPECT_EQ(not_a_program.ended, how::not_started);
    EXPECT_EQ(not_a_program.value, EACCES);

    EXPECT_EQ(run_child({}, child_setup{}).ended, how::not_started);
}

TEST(RunChild, WritesBothStreamsToTheOutputInOrder)
{
    char path[] = "/tmp/child-output-XXXXXX";
    unique_fd output{mkostemp(path, O_CLOEXEC)};
    ASSERT_TRUE(output.valid());
    child_setup setup;
    setup.output_fd = output.get();
    EXPECT_TRUE(run_shell("echo out; echo err >&2; echo out again", setup).exited_with(0));
    char text[64] = "";
    ASSERT_EQ(pread(output.get(), text, sizeof text - 1, 0), 18);
    EXPECT_STREQ(text, "out\nerr\nout again\n");
    unlink(path);
}

TEST(RunChild, PassesOnlyTheDescriptorsItIsToldTo)
{
    unique_fd kept{open("/dev/null", O_RDONLY | O_CLOEXEC)};
    unique_fd closed{open("/dev/null", O_RDONLY | O_CLOEXEC)};
    ASSERT_TRUE(kept.valid() && closed.valid());
    child_setup setup;
    setup.inherited_fds = {kept.get()};
    const std::string test = "test -e /proc/self/fd/";
    EXPECT_TRUE(run_shell(test + std::to_string(kept.get()), setup).exited_with(0));
    EXPECT_TRUE(run_shell(test + std::to_string(closed.get()), setup).exited_with(1));
    // Still close-on-exec here.
    EXPECT_EQ(fcntl(kept.get(), F_GETFD), FD_CLOEXEC);
}

// One the program inherited without close-on-exec goes no further either.
TEST(RunChild, PassesNoInheritedDescriptor)
{
    unique_fd inherited{open("/dev/null", O_RDONLY)};
    ASSERT_TRUE(inherited.valid());
    const std::string test = "test -e /proc/self/fd/" + std::to_string(inherited.get());
    EXPECT_TRUE(run_shell(test).exited_with(1));
    EXPECT_EQ(fcntl(inherited.get(), F_GETFD), 0);
}

TEST(RunChild, HandsItsInputToTheChild)
{
    char path[] = "/tmp/child-input-XXXXXX";
    unique_fd output{mkostemp(path, O_CLOEXEC)};
    ASSERT_TRUE(output.valid());
    child_setup setup;
    setup.output_fd = output.get();
    // Far more than a pipe holds: a parent writing into one would block.
    setup.input = std::string(1 << 20, 'x') + "\nend\n";
    EXPECT_TRUE(run_shell("wc -c; tail -n 1", setup).exited_with(0));
    char text[64] = "";
    ASSERT_GT(pread(output.get(), text, sizeof text - 1, 0), 0);
    EXPECT_STREQ(text, "1048581\nend\n");
    unlink(path);

    setup.output_fd = -1;
    setup.input = std::string{};
    EXPECT_TRUE(run_shell("test \"$(wc -c)\" = 0", setup).exited_with(0));
}

TEST(RunChild, StartsTheChildInAProcessGroupOfItsOwn)
{
    // Field 5 of /proc/PID/stat is the process group.
    EXPECT_TRUE(run_shell("test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$").exited_with(0));
    EXPECT_TRUE(run_shell("test \"$(cut -d' ' -f5 /proc/$$/stat)\" != " +
                          std::to_string(getpgrp())).exited_with(0));
}

TEST(RunChild, StopsAChildThatIsToldToStopAndWaitsNoLonger)
{
    int looks = 0;
    child_setup setup;
    setup.watch_interval = std::chrono::milliseconds(50);
    setup.keep_running = [&] { return ++looks < 3; };
    auto start = std::chrono::steady_clock::now();
    child_outcome outcome = run_shell("sleep 30", setup);
    EXPECT_EQ(outcome.ended, how::stopped);
    EXPECT_EQ(looks, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunChild, AChildThatEndsIsNotWatchedAgain)
{
    int looks = 0;
    child_setup setup;
    setup.watch_interval = std::chrono::seconds(20);
    setup.keep_running = [&] { return ++looks > 0; };
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_shell("exit 0", setup).exited_with(0));
    EXPECT_EQ(looks, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

} // namespace

namespace {

// A child that writes past its file size limit stops at the limit's byte
// and is ended by SIGXFSZ, even when the program holds that signal back.
TEST(RunChild, AFileSizeLimitEndsTheChildAtItsByte)
{
    for (bool held_back : {false, true}) {
        SCOPED_TRACE(held_back ? "SIGXFSZ held back" : "SIGXFSZ as it was");
        sigset_t xfsz, before;
        sigemptyset(&xfsz);
        sigaddset(&xfsz, SIGXFSZ);
        ASSERT_EQ(sigprocmask(held_back ? SIG_BLOCK : SIG_UNBLOCK, &xfsz, &before), 0);
        char path[] = "/tmp/child-limit-XXXXXX";
        unique_fd output{mkostemp(path, O_CLOEXEC)};
        ASSERT_TRUE(output.valid());
        child_setup setup;
        setup.output_fd = output.get();
        setup.file_size_limit = 4096;
        child_outcome outcome = run_child({"head", "-c", "100000", "/dev/zero"}, setup);
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &before, nullptr), 0);
        struct stat status {};
        ASSERT_EQ(fstat(output.get(), &status), 0);
        EXPECT_EQ(status.st_size, 4096);
        unlink(path);
        EXPECT_EQ(outcome.ended, how::signalled);
        EXPECT_EQ(outcome.value, SIGXFSZ);
    }
}

} // namespace

namespace {

// The mode of what a child made at path, or -1.
int mode_of(const std::string &path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return -1;
    return static_cast<int>(status.st_mode & 07777);
}

// The bits a setup adds to the mask hold for what the child creates, on top
// of the mask it inherits, and never for the program itself.
TEST(RunChild, AddedMaskBitsHoldForWhatTheChildCreatesOnly)
{
    char folder[] = "/tmp/child-umask-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/file";
    const std::string made = std::string(folder) + "/folder";
    const std::string script = "umask > " + file + "; mkdir " + made;
    struct {
        mode_t inherited;
        mode_t added;
        int file_mode;
        int folder_mode;
    } cases[] = {
        {002, 0, 0664, 0775},
        {002, S_IWGRP | S_IWOTH, 0644, 0755},
        {000, S_IWGRP | S_IWOTH, 0644, 0755},
        // A narrower mask stays narrower.
        {077, S_IWGRP | S_IWOTH, 0600, 0700},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.inherited) + " " + std::to_string(c.added));
        unlink(file.c_str());
        rmdir(made.c_str());
        const mode_t before = umask(c.inherited);
        child_setup setup;
        setup.umask_bits = c.added;
        EXPECT_TRUE(run_shell(script, setup).exited_with(0));
        EXPECT_EQ(umask(before), c.inherited);
        EXPECT_EQ(mode_of(file), c.file_mode);
        EXPECT_EQ(mode_of(made), c.folder_mode);
    }
    unlink(file.c_str());
    rmdir(made.c_str());
    rmdir(folder);
}

} // namespace
