// The one rule for "root controls it", which every file and folder that a
// verified catalogue's trust rests on must pass: the trusted keys and their
// folder, the serial floors beside them, the state folder and its files.
//
// A file or folder passes when it is owned by root or by the user the
// program runs as (its effective user) and is writable by neither its group
// nor others. A folder must also be reached only through folders that root
// owns and that neither group nor others can write, up to /; a folder with
// the sticky bit (such as /tmp) counts when the folder below it is root's,
// since then nobody else can rename or remove that folder. Otherwise someone
// else could replace what is checked, or its content, between runs.
#pragma once

#include "support/unique_fd.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

enum class control_problem {
    none,
    not_opened,      // could not be opened or examined (error holds the errno)
    symbolic_link,   // a file that is a symbolic link
    not_regular,     // a file that is not a regular file
    not_folder,      // something on the way that is not a folder
    foreign_owner,   // owned by another user (owner holds the uid)
    group_writable,  // writable by its group
    others_writable, // writable by others
};

struct control_failure {
    control_problem why = control_problem::none;
    // The folder above the one checked that fails, or empty when the one
    // checked fails itself.
    std::string where = {};
    uid_t owner = 0;
    int error = 0;
    bool failed() const { return why != control_problem::none; }
};

// The reason as the log gives it: "writable by others", "owned by uid
// 65534", "/etc/check_new_firmware writable by group".
std::string control_failure_text(const control_failure &failure);

// The owner and mode half of the rule, for what status describes (a
// descriptor's fstat): none, foreign_owner, group_writable or
// others_writable.
control_problem control_problem_of(const struct stat &status);

// A folder, or a file in one, opened and judged by the rule.
struct controlled_entry {
    // Open (read-only) when it is there and passed.
    unique_fd fd;
    // It is not there, and the folder that would hold it (the nearest one
    // above it that is there) passed: its absence can be believed.
    bool missing = false;
    control_failure failure;
};

// The folder at path (absolute; links in it are resolved first), opened
// and judged with every folder above it, each through the descriptor of
// the one above, so that what is judged is what was opened.
controlled_entry open_controlled_folder(const std::string &path);

// The file name in the folder dir (open, and passed as a folder): never
// followed when it is a symbolic link, opened read-only without blocking,
// and judged by fstat on its descriptor.
controlled_entry open_controlled_file(int dir, const std::string &name);
