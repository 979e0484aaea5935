// Running a program from a test (qcore above all) and collecting what it printed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quarnelith::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH when it has no "/") with the arguments and no standard input,
// and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv);

// Starts the program at argv[0] in the background with this process's environment, each variable
// of `overrides` set to its value, no standard input, and standard output and error written to
// the two files. Its pid, or -1 when it could not be started; the caller waits for it.
pid_t start_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides,
                    const std::filesystem::path& out_file, const std::filesystem::path& err_file);

// What a shell command line printed on standard output, without its trailing newlines (for the
// desktop tools the window tests call: xdotool, import, dbus-send).
std::string command_output(const std::string& command);

}  // namespace quarnelith::testing
