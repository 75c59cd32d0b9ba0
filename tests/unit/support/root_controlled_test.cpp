#include "support/root_controlled.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The other user of these tests, who must never count.
constexpr uid_t other_user = 65534;

// Switches the effective user for its lifetime: the tests run as root, and
// the program may run as another user, whose own files count.
class effective_user {
public:
    explicit effective_user(uid_t uid) { ok_ = seteuid(uid) == 0; }
    effective_user(const effective_user &) = delete;
    effective_user &operator=(const effective_user &) = delete;
    ~effective_user()
    {
        if (ok_) {
            EXPECT_EQ(seteuid(0), 0);
        }
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

class RootControlled : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "the tests run as root, in the sandbox";
        // Under the sandbox's /tmp (root's, sticky): the folder itself is
        // root's, so what is made below it is reached only through root's.
        ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    }
    // A folder at path with owner and mode, made or changed.
    static void folder(const std::string &path, uid_t owner, mode_t mode)
    {
        if (access(path.c_str(), F_OK) != 0) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        }
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
    static void file(const std::string &path, uid_t owner, mode_t mode)
    {
        std::ofstream{path, std::ios::binary} << "7\n";
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
    // The file name in the folder at path, as the rule judges it.
    static controlled_entry file_in(const std::string &path, const std::string &name)
    {
        controlled_entry dir = open_controlled_folder(path);
        EXPECT_TRUE(dir.fd.valid()) << control_failure_text(dir.failure);
        if (!dir.fd.valid())
            return dir;
        return open_controlled_file(dir.fd.get(), name);
    }
    static std::string verdict(const controlled_entry &entry)
    {
        if (entry.missing)
            return "missing";
        if (entry.failure.failed())
            return control_failure_text(entry.failure);
        return entry.fd.valid() ? "controlled" : "no descriptor";
    }

    test_support::temporary_folder made_{"root-controlled"};
    const std::string base_ = made_.path();
};

TEST_F(RootControlled, FilesByOwnerAndMode)
{
    const std::string own = "own"; // the user the program runs as, 65534 here
    struct {
        uid_t owner;
        mode_t mode;
        bool as_other_user; // checked with the effective user 65534
        const char *expected;
    } cases[] = {
        {0, 0600, false, "controlled"},
        {0, 0644, false, "controlled"},
        {0, 0664, false, "writable by group"},
        {0, 0666, false, "writable by others"},
        {0, 0700, false, "controlled"},
        {0, 0777, false, "writable by others"},
        {0, 0646, false, "writable by others"},
        {other_user, 0600, false, "owned by uid 65534"},
        {other_user, 0644, false, "owned by uid 65534"},
        {other_user, 0666, false, "owned by uid 65534"},
        // The program's own user: its files count as root's do.
        {other_user, 0600, true, "controlled"},
        {other_user, 0644, true, "controlled"},
        {other_user, 0664, true, "writable by group"},
        {other_user, 0666, true, "writable by others"},
        {other_user, 0700, true, "controlled"},
        {other_user, 0777, true, "writable by others"},
        {0, 0644, true, "controlled"},
        {1000, 0644, true, "owned by uid 1000"},
    };
    const std::string dir = base_ + "/files";
    folder(dir, 0, 0755);
    int n = 0;
    for (const auto &c : cases) {
        const std::string name = "file-" + std::to_string(n++);
        SCOPED_TRACE(name + " owner " + std::to_string(c.owner) + " mode " +
                     std::to_string(c.mode) + (c.as_other_user ? " as " + own : ""));
        file(dir + "/" + name, c.owner, c.mode);
        if (c.as_other_user) {
            effective_user user{other_user};
            ASSERT_TRUE(user.ok());
            EXPECT_EQ(verdict(file_in(dir, name)), c.expected);
        } else {
            EXPECT_EQ(verdict(file_in(dir, name)), c.expected);
        }
    }
}

TEST_F(RootControlled, FilesThatAreNotPlainFiles)
{
    const std::string dir = base_ + "/kinds";
    folder(dir, 0, 0755);
    file(dir + "/root.serial", 0, 0644);
    file(dir + "/other.serial", other_user, 0644);
    ASSERT_EQ(symlink("root.serial", (dir + "/to-root").c_str()), 0);
    ASSERT_EQ(symlink("other.serial", (dir + "/to-other").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
    EXPECT_EQ(verdict(file_in(dir, "root.serial")), "controlled");
    // A link is never followed, whatever it leads to.
    EXPECT_EQ(verdict(file_in(dir, "to-root")), "a symbolic link");
    EXPECT_EQ(verdict(file_in(dir, "to-other")), "a symbolic link");
    EXPECT_EQ(verdict(file_in(dir, "dangling")), "a symbolic link");
    EXPECT_EQ(verdict(file_in(dir, "fifo")), "not a regular file");
    EXPECT_EQ(verdict(file_in(dir, "folder")), "not a regular file");
    EXPECT_EQ(verdict(file_in(dir, "absent")), "missing");
}

TEST_F(RootControlled, TheFolderItselfByOwnerAndMode)
{
    struct {
        uid_t owner;
        mode_t mode;
        const char *expected;
    } cases[] = {
        {0, 0700, "controlled"},
        {0, 0755, "controlled"},
        {0, 0555, "controlled"},
        {0, 0775, "writable by group"},
        {0, 0757, "writable by others"},
        {0, 0777, "writable by others"},
        // Sticky counts only for the folders above.
        {0, 01777, "writable by others"},
        {other_user, 0700, "owned by uid 65534"},
        {other_user, 0755, "owned by uid 65534"},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string path = base_ + "/folder-" + std::to_string(n++);
        SCOPED_TRACE(path);
        folder(path, c.owner, c.mode);
        EXPECT_EQ(verdict(open_controlled_folder(path)), c.expected);
    }
    // The program's own user's folder counts.
    const std::string own = base_ + "/own";
    folder(own, other_user, 0700);
    effective_user user{other_user};
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(verdict(open_controlled_folder(own)), "controlled");
}

TEST_F(RootControlled, EachFolderAboveMustBeRoots)
{
    // base/a/b/c: c is judged, with b, a, base and everything up to / above
    // it. Each row changes one folder above c.
    const std::string a = base_ + "/a", b = a + "/b", c = b + "/c";
    struct {
        const char *name;
        const std::string &changed;
        uid_t owner;
        mode_t mode;
        std::string expected;
    } cases[] = {
        {"all root's", a, 0, 0755, "controlled"},
        {"a writable by others", a, 0, 0777, a + " writable by others"},
        {"a writable by group", a, 0, 0775, a + " writable by group"},
        {"a owned by another user", a, other_user, 0755, a + " owned by uid 65534"},
        {"b writable by others", b, 0, 0757, b + " writable by others"},
        {"b owned by another user", b, other_user, 0700, b + " owned by uid 65534"},
        {"the temporary folder's child open", base_, 0, 0777, base_ + " writable by others"},
        // Nobody else can rename or remove root's b in a sticky a.
        {"a sticky above root's b", a, 0, 01777, "controlled"},
        {"b sticky above root's c", b, 0, 01777, "controlled"},
        {"a sticky with group write", a, 0, 01775, "controlled"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        folder(base_, 0, 0755);
        folder(a, 0, 0755);
        folder(b, 0, 0755);
        folder(c, 0, 0700);
        folder(row.changed, row.owner, row.mode);
        EXPECT_EQ(verdict(open_controlled_folder(c)), row.expected);
    }
    folder(a, 0, 0755);
    folder(b, 0, 0755);

    // A sticky folder counts only above a folder of root's.
    folder(a, 0, 01777);
    folder(b, other_user, 0755);
    EXPECT_EQ(verdict(open_controlled_folder(c)), a + " writable by others");
    // ... even when the one below is the program's own user's.
    {
        effective_user user{other_user};
        ASSERT_TRUE(user.ok());
        EXPECT_EQ(verdict(open_controlled_folder(b)), a + " writable by others");
    }
    // The folders above must be root's, not the program's user's.
    folder(a, other_user, 0755);
    folder(b, 0, 0755);
    {
        effective_user user{other_user};
        ASSERT_TRUE(user.ok());
        EXPECT_EQ(verdict(open_controlled_folder(c)), a + " owned by uid 65534");
    }
    folder(a, 0, 0755);
}

TEST_F(RootControlled, AFolderReachedThroughALinkIsJudgedWhereItIs)
{
    const std::string real = base_ + "/real", open = base_ + "/open";
    folder(real, 0, 0755);
    folder(real + "/state", 0, 0700);
    folder(open, 0, 0777);
    folder(open + "/state", 0, 0700);
    ASSERT_EQ(symlink("real", (base_ + "/via").c_str()), 0);
    ASSERT_EQ(symlink("open", (base_ + "/via-open").c_str()), 0);
    EXPECT_EQ(verdict(open_controlled_folder(base_ + "/via/state")), "controlled");
    EXPECT_EQ(verdict(open_controlled_folder(base_ + "/via-open/state")),
              open + " writable by others");
}

TEST_F(RootControlled, AMissingFolderIsBelievedOnlyWhereRootControlsItsPlace)
{
    const std::string held = base_ + "/held", open = base_ + "/open";
    folder(held, 0, 0755);
    folder(open, 0, 0777);
    EXPECT_EQ(verdict(open_controlled_folder(held + "/keys")), "missing");
    EXPECT_EQ(verdict(open_controlled_folder(held + "/x/y/keys")), "missing");
    // Another user could make it, or could have moved it aside.
    EXPECT_EQ(verdict(open_controlled_folder(open + "/keys")), open + " writable by others");
    EXPECT_EQ(verdict(open_controlled_folder(open + "/x/keys")), open + " writable by others");
    folder(open, other_user, 0755);
    EXPECT_EQ(verdict(open_controlled_folder(open + "/keys")), open + " owned by uid 65534");
    // Where a folder of root's has a file in place of the folder, nothing
    // of a folder is there.
    file(held + "/keys", 0, 0644);
    EXPECT_EQ(verdict(open_controlled_folder(held + "/keys")), "missing");
}

TEST(RootControlledText, NamesTheFolderAboveThatFails)
{
    EXPECT_EQ(control_failure_text({control_problem::others_writable}), "writable by others");
    EXPECT_EQ(control_failure_text({control_problem::foreign_owner, "", 65534}),
              "owned by uid 65534");
    EXPECT_EQ(control_failure_text({control_problem::group_writable, "/etc/check_new_firmware"}),
              "/etc/check_new_firmware writable by group");
    EXPECT_EQ(control_failure_text({control_problem::not_opened, "", 0, EACCES}),
              "not opened: Permission denied");
}

} // namespace
