// Running a program from a test (qcore above all) and collecting what it printed.
#pragma once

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

}  // namespace quarnelith::testing
