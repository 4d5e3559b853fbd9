/*
 * Appends log lines to one file and starts a fresh one when a line would pass the size limit.
 * Log_InitWithFileInt fills the single shared state, opens the file and only then installs
 * FileLoggerOutput, which log.cc calls with each formatted message. That function rotates through
 * RotateLocked and OpenLocked when needed, then writes. The state's mutex keeps the stream and its
 * byte count in step.
 */
#include "kolm/platform/file_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kolm/platform/file_util.h"
#include "kolm/platform/log.h"

namespace {

struct FileLoggerState {
  std::mutex mutex;
  FileLoggerConfig config;
  std::string ident;
  std::string header;
  FILE* file = nullptr;
  uint64_t size = 0;  // bytes in the current file
};

FileLoggerState& State() {
  static FileLoggerState* state = new FileLoggerState;  // outlives static destructors
  return *state;
}

// REQUIRES: state.mutex held (or no logger installed yet).
int OpenLocked(FileLoggerState& s) {
  int fd = open(s.config.fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return errno;
  }
  struct stat st;
  // Appending continues an existing file, so counting starts at its present length; starting at 0
  // would let it outgrow rotateSize.
  s.size = fstat(fd, &st) == 0 ? st.st_size : 0;
  s.file = fdopen(fd, "a");
  if (s.file == nullptr) {
    int err = errno;
    // fdopen takes over the descriptor only on success, so it is closed here, after saving the
    // errno that close may change.
    close(fd);
    return err;
  }
  if (s.size == 0 && !s.header.empty()) {
    fputs(s.header.c_str(), s.file);
    fflush(s.file);
    s.size = s.header.size();
  }
  return 0;
}

void RotateLocked(FileLoggerState& s) {
  // An open stream would follow the renamed file, so it is closed first. The null pointer sends
  // lines to stderr if reopening fails.
  fclose(s.file);
  s.file = nullptr;
  int err = File_Rotate(s.config.fileName.c_str(), s.config.keepOld);
  if (err == 0) {
    err = OpenLocked(s);
  }
  if (err != 0) {
    fprintf(stderr, "LOG: Cannot rotate log file '%s': %s\n", s.config.fileName.c_str(),
            strerror(err));
  }
}

void FileLoggerOutput(int level, const char* message) {
  char timeText[64] = "";
  int millis = 0;
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) == 0) {
    struct tm tm;
    time_t secs = tv.tv_sec;
    if (gmtime_r(&secs, &tm) != nullptr) {
      strftime(timeText, sizeof timeText, "%Y-%m-%dT%H:%M:%S", &tm);
    }
    millis = static_cast<int>(tv.tv_usec / 1000);
  }
  FileLoggerState& s = State();
  std::string line(timeText);
  char stamp[64];
  snprintf(stamp, sizeof stamp, ".%03dZ %s[%d]: ", millis, s.ident.c_str(), getpid());
  line += stamp;
  line += message;

  std::lock_guard<std::mutex> guard(s.mutex);
  // With rotateSize 1000 and size 950, a 50-byte line still fits and a 51-byte line rotates first.
  // An empty file is not rotated, so an oversized line is written whole.
  if (s.file != nullptr && s.config.rotateSize != 0 && s.size > 0 &&
      s.size + line.size() > s.config.rotateSize) {
    RotateLocked(s);
  }
  if (s.file == nullptr) {
    // The file could not be reopened after a rotation: keep the line somewhere.
    fputs(line.c_str(), stderr);
    return;
  }
  fwrite(line.data(), 1, line.size(), s.file);
  fflush(s.file);
  s.size += line.size();
}

}  // namespace

int Log_InitWithFileInt(const char* ident, const FileLoggerConfig& config,
                        const std::string& header) {
  FileLoggerState& s = State();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.file != nullptr) {
    fclose(s.file);
    s.file = nullptr;
  }
  s.config = config;
  s.ident = ident;
  s.header = header;
  if (int err = OpenLocked(s)) {
    return err;
  }
  Log_InitWithCustomInt(&FileLoggerOutput);
  return 0;
}

void FileLogger_Exit() {
  FileLoggerState& s = State();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.file != nullptr) {
    fclose(s.file);
    s.file = nullptr;
  }
}
