/*
 * Chooses where the process's log goes, installs that sink and tears it down again. Initialisation
 * picks syslog, the rotating file logger or a plain stream from the host, the ident and the
 * arguments. For syslog and the plain stream, one formatter adds time and fiber context to each
 * message and reads an atomic file pointer to find its target. That pointer is therefore set
 * before the formatter is installed, and cleared on exit before the file is closed. Initialisation
 * and exit also change plain flags, so the two must not overlap.
 */
#include "kolm/runtime/log_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "kolm/platform/file_logger.h"
#include "kolm/platform/file_util.h"
#include "kolm/platform/hostinfo.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"

#define KOLM_STRINGIFY(x) #x
// The extra level expands the argument before # applies: a build number defined as 123 becomes
// "123" and not the macro's name.
#define KOLM_XSTRINGIFY(x) KOLM_STRINGIFY(x)

namespace {

#ifdef KOLM_BUILD_NUMBER
constexpr const char* kBuildNumber = KOLM_XSTRINGIFY(KOLM_BUILD_NUMBER);
#else
constexpr const char* kBuildNumber = "0";
#endif
constexpr const char* kProductVersion = "7.0";
constexpr unsigned kOwnLogKeepOld = 20;
constexpr size_t kLogWithFileBufSize = 16384;

bool gInitialised = false;
bool gFileLoggerMode = false;
// Where the line formatter writes; null sends its lines to syslog.
std::atomic<FILE*> gLogFile{nullptr};
KOLMProductInfo gProduct = {"", kProductVersion, kBuildNumber};

// The system's line formatter: "<time>.<ms>Z|<context>|<message>". Each line
// is written with one call and flushed, so lines of different threads stay whole.
void FormatterOutput(int level, const char* message) {
  // These go to stderr in addition to the log, without time stamp or context.
  if (level <= KOLM_LOG_WARNING) {
    fputs(message, stderr);
  }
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
  char ctx[32] = "manager0";
  KOLMFiber_GetCtxStr(ctx, sizeof ctx);

  // Some of the system's texts have no line end of their own; a line of the file always
  // ends with one, so that the next line's time stamp does not run on behind it.
  const size_t len = strlen(message);
  const char* end = len > 0 && message[len - 1] == '\n' ? "" : "\n";
  char stackLine[1024];
  const char* line = stackLine;
  std::string longLine;
  int n = snprintf(stackLine, sizeof stackLine, "%s.%03dZ|%s|%s%s", timeText, millis, ctx,
                   message, end);
  if (n < 0) {
    return;
  }
  // snprintf returns the length it needed, so n equal to the buffer size already means a cut line.
  // The second pass needs n + 1 bytes for the terminator, while the write below sends only n.
  if (static_cast<size_t>(n) >= sizeof stackLine) {
    longLine.resize(n + 1);
    snprintf(longLine.data(), longLine.size(), "%s.%03dZ|%s|%s%s", timeText, millis, ctx,
             message, end);
    line = longLine.data();
  }

  FILE* file = gLogFile.load(std::memory_order_acquire);
  if (file != nullptr) {
    // Holding the stream's lock across both calls keeps each write and its flush together; the
    // stdio calls inside take the same lock recursively.
    flockfile(file);
    fwrite(line, 1, n, file);
    fflush(file);
    funlockfile(file);
  } else {
    syslog(level, "%s", line);
  }
}

// Writes to stderr because the log is not open yet, and returns the status so that callers can
// pass it straight on.
TSK_ReturnStatus RefuseLogFile(const std::string& path) {
  fprintf(stderr, "LOG: Refusing log file '%s': not a regular file owned by uid %u.\n",
          path.c_str(), static_cast<unsigned>(geteuid()));
  return TSK_BAD_PARAM;
}

// Log files under /tmp have predictable names, so another user may have put a
// link or a file of theirs there first: use only a regular file of our own.
TSK_ReturnStatus OpenOwnLogFile(const std::string& path, FILE** out) {
  const uid_t me = geteuid();
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != me) {
      return RefuseLogFile(path);
    }
    // A failed rotation leaves the old file in place; appending to it loses nothing.
    File_Rotate(path.c_str(), kOwnLogKeepOld);
  }
  // O_NONBLOCK: a FIFO slipped in after the lstat must not hang the open.
  int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK makes a FIFO without a reader fail
    // with ENXIO. Both mean the wrong kind of file, so they get the explanatory message.
    return errno == ELOOP || errno == ENXIO ? RefuseLogFile(path) : TSK_BAD_PARAM;
  }
  // Repeats the check on the open descriptor, because the name may lead to another file than it
  // did at the lstat. From here on the descriptor cannot change its file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) {
    close(fd);
    return RefuseLogFile(path);
  }
  // Replaces the status flags, which drops O_NONBLOCK now that the open is over but keeps
  // appending.
  fcntl(fd, F_SETFL, O_APPEND);
  // On success the stream owns fd and closes it; on failure fd is still ours to close.
  FILE* file = fdopen(fd, "a");
  if (file == nullptr) {
    close(fd);
    return TSK_BAD_PARAM;
  }
  *out = file;
  return TSK_OK;
}

const char* SyslogIdent(const char* ident) {
  static const char* const kKnown[] = {"kolmd-server", "kolmd-proxy", "ferrix"};
  for (const char* known : kKnown) {
    if (strcmp(ident, known) == 0) {
      return known;  // openlog keeps the pointer: only static texts go there
    }
  }
  Warning("Unknown syslog ident '%s', using '%s'.\n", ident, kKnown[0]);
  return kKnown[0];
}

void SetProductInfo(const char* ident) {
  snprintf(gProduct.name, sizeof gProduct.name, "KOLM %s", ident);
  gProduct.version = kProductVersion;
  gProduct.buildNumber = kBuildNumber;
}

}  // namespace

TSK_ReturnStatus KOLMLog_Init(const char* ident, const std::string& logPathArg, bool noSyslog) {
  const bool onHost = HostType_OSIsTSK();
  struct utsname uts;
  const bool haveUname = uname(&uts) == 0;
  // Saved at once, since the calls that follow may overwrite errno before the failure is logged at
  // the end.
  const int unameErrno = errno;
  // Only the ident "ferrix" on a system whose version text contains "tirel" gets the rotating file
  // logger; if uname fails, this is false.
  const bool relayOnTirel =
      haveUname && strstr(uts.version, "tirel") != nullptr && strcmp(ident, "ferrix") == 0;

  std::string dir;
  bool fileLoggerMode = false;
  if (relayOnTirel && onHost) {
    dir = "/var/run/log/";
    fileLoggerMode = true;
  } else if (relayOnTirel) {
    dir = "/var/log/ferrix/";
    int err = File_CreateDirectory(dir.c_str());
    // An existing directory is as good as a new one. Any other error falls back to the parent
    // directory and does not stop the start.
    if (err != 0 && err != EEXIST) {
      Warning("LOG: Failed to create ferrix logs directory '%s': %s\n", dir.c_str(),
              Err_Errno2String(err));
      dir = "/var/log/";
    }
    fileLoggerMode = true;
  } else {
    dir = onHost ? "/var/run/log/" : "/tmp/";
  }

  SetProductInfo(ident);
  std::string logPath = logPathArg;
  bool useSyslog = false;
  // A path given by the caller rules out syslog. Without one, ident "kolmd-proxy" becomes
  // /var/run/log/kolmd-proxy.log on the host with noSyslog set, and /tmp/kolmd-proxy-<user>.log
  // elsewhere.
  if (logPath.empty()) {
    if (onHost && !noSyslog) {
      useSyslog = true;
    } else {
      logPath = dir + ident;
      if (!onHost) {
        logPath += "-" + Hostinfo_GetUser();
      }
      logPath += ".log";
    }
  }

  if (useSyslog) {
    closelog();
    const char* syslogIdent = SyslogIdent(ident);
    Warning("LOG: Using syslog ident '%s'\n", syslogIdent);
    openlog(syslogIdent, LOG_CONS | LOG_PID, LOG_DAEMON);
    // Cleared before the formatter is installed, so that its first line already goes to syslog.
    gLogFile.store(nullptr, std::memory_order_release);
    Log_InitWithCustomInt(&FormatterOutput);
  } else if (fileLoggerMode) {
    FileLoggerConfig config;
    config.fileName = logPath;
    config.rotateSize = 8u << 20;
    config.keepOld = 30;
    std::string header = std::string(gProduct.name) + " " + gProduct.version + " build " +
                         gProduct.buildNumber + "\n";
    // Returning here, as for a refused log file below, leaves gInitialised unset on a first call,
    // so KOLMLog_Exit then does nothing. The product information has been filled in by then.
    if (int err = Log_InitWithFileInt(ident, config, header)) {
      fprintf(stderr, "LOG: Cannot open log file '%s': %s\n", logPath.c_str(),
              Err_Errno2String(err));
      return TSK_BAD_PARAM;
    }
  } else {
    FILE* file = nullptr;
    if (logPath == "stdout" && !noSyslog) {
      file = stdout;
    } else if (TSK_ReturnStatus status = OpenOwnLogFile(logPath, &file); status != TSK_OK) {
      return status;
    }
    gLogFile.store(file, std::memory_order_release);
    Log_InitWithCustomInt(&FormatterOutput);
  }
  // Syslog can win even when file logger mode was chosen above, namely on the host with no path
  // given. The flag must record what was really started, because KOLMLog_Exit shuts the file
  // logger down by it.
  gFileLoggerMode = fileLoggerMode && !useSyslog;

  Log("LOG: %s: build %s %s -- pid: %u\n", ident, gProduct.buildNumber, "release",
      static_cast<unsigned>(getpid()));
  if (haveUname) {
    Log("LOG: %s %s %s %s %s\n", uts.sysname, uts.nodename, uts.release, uts.version, uts.machine);
  } else {
    Log("LOG: uname(2) failed: %s\n", Err_Errno2String(unameErrno));
  }
  KOLMSockLogLocalIPs();
  gInitialised = true;
  return TSK_OK;
}

void KOLMLog_Exit() {
  // Makes a second call, or one without a successful start, a no-op.
  if (!gInitialised) {
    return;
  }
  // Must come first, while the sink is still attached.
  Log("LOG: exiting.\n");
  Log_Exit();
  if (gFileLoggerMode) {
    FileLogger_Exit();
    gFileLoggerMode = false;
  }
  // The exchange takes the pointer away before the close, so a formatter call that starts later
  // finds null and uses syslog instead of a closed stream. In syslog and file logger mode it is
  // null already.
  if (FILE* file = gLogFile.exchange(nullptr, std::memory_order_acq_rel)) {
    fclose(file);
  }
  gInitialised = false;
}

bool KOLMLog_IsInitialised() { return gInitialised; }

const KOLMProductInfo& KOLMLog_GetProductInfo() { return gProduct; }

int LogWithFile(FILE* stream, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // LogV uses up ap, so the second formatting needs a list of its own.
  va_copy(copy, ap);
  int result = LogV(KOLM_LOG_INFO, fmt, ap);
  va_end(ap);
  if (stream != nullptr) {
    char buf[kLogWithFileBufSize] = {};
    // Text beyond 16383 characters is cut here, for the stream only.
    vsnprintf(buf, sizeof buf, fmt, copy);
    fputs(buf, stream);
    if (ferror(stream)) {
      // Read before the calls below can change it.
      int err = errno;
      Warning("KOLMUTL:%s: Writing to fd %d failed (%s).\n", "LogWithFile", fileno(stream),
              Err_Errno2String(err));
      // The error flag is sticky; without this, every later call on the stream would warn again.
      clearerr(stream);
    }
  }
  va_end(copy);
  // The log's result alone; a failed write to the stream shows only in the warning.
  return result;
}
