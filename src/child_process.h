// Runs an outside program as a child process, from an argument list and
// never through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Starts argv[0], found through the executable search path, with its
// standard output and standard error both on output_fd, and waits for it.
// Gives its exit status, or nothing when it could not be started or did not
// exit on its own (a signal ended it).
std::optional<int> run_child(const std::vector<std::string> &argv, int output_fd);

// The command as the log shows it: the arguments joined by single blanks.
std::string command_text(const std::vector<std::string> &argv);
