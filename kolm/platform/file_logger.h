// The base library's rotating log file: each line is stamped with the UTC time,
// the process identity and pid, appended and flushed at once, and the file is
// rotated before a line would take it past the rotation size. Thread-safe, but
// it serialises writers with a plain mutex, so it is only for processes without
// fiber managers (the relay program).
#pragma once

#include <cstdint>
#include <string>

struct FileLoggerConfig {
  std::string fileName;
  uint64_t rotateSize = 8u << 20;  // 0: never rotate
  unsigned keepOld = 30;           // older copies kept by each rotation
};

// Opens (appending) `config.fileName`, writes `header` at the top of every file
// it starts (empty: none) and installs itself with Log_InitWithCustomInt. Lines
// are never throttled. Returns 0, or the errno of the failed open (then nothing
// is installed).
int Log_InitWithFileInt(const char* ident, const FileLoggerConfig& config,
                        const std::string& header);

// Closes the file. REQUIRES: Log_Exit() (or another output) was installed
// first, so no line is on its way here.
void FileLogger_Exit();
