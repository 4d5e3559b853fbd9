// A table of file-system calls whose results (and errno) are compared
// between a kolmfs mount and a local ext4 directory. Each case runs in a
// fresh directory of its own and returns one line: "ok" or the errno's
// name for each step, with the values it read back.
#pragma once

#include <string>
#include <vector>

namespace kolm_test {

struct PosixCase {
  const char* name;
  // Runs in `dir` (empty, made for this case); the result line.
  std::string (*run)(const std::string& dir);
  // Where the mount answers otherwise by design: its line there; empty
  // when it answers as ext4 does.
  const char* onMount;
};

const std::vector<PosixCase>& PosixTable();

// Runs every case under `root` (each in root/<case name>); the result lines
// in the table's order.
std::vector<std::string> RunPosixTable(const std::string& root);

}  // namespace kolm_test
