#include "kolm/hostlib/trace_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kolm/platform/file_util.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/thread.h"
#include "kolm/runtime/util.h"

namespace {

// The thread writes once this much is queued, or after the interval.
constexpr size_t kWriteThreshold = 64 * 1024;
constexpr int kWriteIntervalMs = 1000;
// Appenders hold the mutex only for a copy; spinning beats queuing.
constexpr unsigned kSpinCount = 100;

void PutLE(char* out, uint64_t value, int width) {
  for (int i = 0; i < width; i++) {
    out[i] = static_cast<char>(value >> (8 * i));
  }
}

uint32_t GetLE32(const char* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; i++) {
    value |= static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  }
  return value;
}

uint64_t NowMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

KOLMTraceWriter::KOLMTraceWriter(unsigned queueMiB, unsigned maxFiles, unsigned maxFileSize,
                                 std::string base)
    : queueLimit_(static_cast<size_t>(queueMiB) << 20),
      maxFiles_(maxFiles),
      maxFileSize_(maxFileSize),
      path_(std::move(base) + ".trc"),
      mutex_(kSpinCount) {}

KOLMTraceWriter::~KOLMTraceWriter() { Stop(); }

bool KOLMTraceWriter::OpenFile() {
  // The default trace directory is /tmp: never follow a planted link, never
  // hang on a planted fifo, and write only into a regular file of our own.
  // O_NONBLOCK changes nothing for a regular file.
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0600);
  if (fd < 0) {
    int err = errno;
    Warning("KOLMTRACE: Failed to open trace file '%s': %s\n", path_.c_str(),
            Err_Errno2String(err));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    Warning("KOLMTRACE: Trace file '%s' is not a regular file of this user.\n", path_.c_str());
    close(fd);
    return false;
  }
  fd_ = fd;
  fileSize_ = st.st_size;
  return true;
}

TSK_ReturnStatus KOLMTraceWriter::Start() {
  {
    KOLMMutexGuard g(mutex_);
    if (running_ || stopping_) {
      return TSK_INVALID_STATE;
    }
  }
  if (!OpenFile()) {
    return TSK_FAILURE;
  }
  {
    KOLMMutexGuard g(mutex_);
    running_ = true;
  }
  thread_ = std::make_unique<KOLMThread>([this] {
    Run();
    finished_.Post();
  });
  return TSK_OK;
}

void KOLMTraceWriter::Stop() {
  {
    KOLMMutexGuard g(mutex_);
    if (!running_) {
      return;
    }
    running_ = false;
    stopping_ = true;
    workCond_.Signal(&mutex_);
  }
  // The last batch may take a while; a fiber waits on the baton instead of
  // blocking its manager in the join, which is immediate afterwards.
  finished_.Wait();
  thread_->Join();
  thread_.reset();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  uint64_t dropped = DroppedRecords();
  if (dropped != 0) {
    Log("KOLMTRACE: Dropped %lu trace records.\n", dropped);
  }
}

bool KOLMTraceWriter::Append(uint16_t traceClass, const void* payload, size_t length) {
  size_t total = KOLMTraceRecordHeaderSize + length;
  char header[KOLMTraceRecordHeaderSize] = {};
  PutLE(header, total, 4);
  PutLE(header + 4, traceClass, 2);
  PutLE(header + 8, NowMicros(), 8);

  KOLMMutexGuard g(mutex_);
  // Every record must fit an empty file, or rotation could never place it.
  if (!running_ || total > maxFileSize_ || queue_.size() + total > queueLimit_) {
    dropped_++;
    return false;
  }
  size_t before = queue_.size();
  queue_.append(header, sizeof header);
  queue_.append(static_cast<const char*>(payload), length);
  if (before < kWriteThreshold && queue_.size() >= kWriteThreshold) {
    workCond_.Signal(&mutex_);
  }
  return true;
}

void KOLMTraceWriter::Flush() {
  KOLMMutexGuard g(mutex_);
  flushRequested_ = true;
  workCond_.Signal(&mutex_);
}

uint64_t KOLMTraceWriter::DroppedRecords() const {
  KOLMMutexGuard g(mutex_);
  return dropped_;
}

uint64_t KOLMTraceWriter::WrittenRecords() const {
  KOLMMutexGuard g(mutex_);
  return written_;
}

void KOLMTraceWriter::Run() {
  KOLMUpdateProcessName("kolm-trace");
  std::string batch;
  mutex_.Lock();
  for (;;) {
    // Predicates first: a signal sent while the thread was writing is not lost.
    if (!stopping_ && !flushRequested_ && queue_.size() < kWriteThreshold) {
      workCond_.WaitForMSec(&mutex_, kWriteIntervalMs);
    }
    flushRequested_ = false;
    // Appends after stopping_ are refused, so this swap takes the last ones.
    bool stop = stopping_;
    batch.swap(queue_);
    mutex_.Unlock();
    if (!batch.empty()) {
      WriteBatch(batch);
      batch.clear();
    }
    if (stop) {
      return;
    }
    mutex_.Lock();
  }
}

void KOLMTraceWriter::WriteBatch(const std::string& batch) {
  // Cut the batch where a record would take the file past its size.
  size_t start = 0;
  size_t pos = 0;
  uint64_t records = 0;
  while (pos < batch.size()) {
    uint32_t length = GetLE32(batch.data() + pos);
    uint64_t size = fileSize_ + (pos - start);
    if (size > 0 && size + length > maxFileSize_) {
      WriteOut(batch, start, pos - start, records);
      // A failed write leaves the file as it was, possibly empty.
      if (fileSize_ > 0) {
        Rotate();
      }
      start = pos;
      records = 0;
    }
    pos += length;
    records++;
  }
  WriteOut(batch, start, pos - start, records);
}

void KOLMTraceWriter::WriteOut(const std::string& bytes, size_t offset, size_t length,
                               uint64_t records) {
  static unsigned failures = 0;
  if (records == 0) {
    return;
  }
  if (fd_ < 0 && !OpenFile()) {
    KOLMMutexGuard g(mutex_);
    dropped_ += records;
    return;
  }
  const uint64_t before = fileSize_;
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd_, bytes.data() + offset + done, length - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      LogThrottled(&failures, "KOLMTRACE: Failed to write trace file '%s': %s\n", path_.c_str(),
                   Err_Errno2String(err));
      // A partly written record would garble every later one.
      if (ftruncate(fd_, before) == 0) {
        fileSize_ = before;
      } else {
        Rotate();
      }
      KOLMMutexGuard g(mutex_);
      dropped_ += records;
      return;
    }
    done += n;
    fileSize_ += n;
  }
  KOLMMutexGuard g(mutex_);
  written_ += records;
}

void KOLMTraceWriter::Rotate() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (int err = File_Rotate(path_.c_str(), maxFiles_ - 1)) {
    Warning("KOLMTRACE: Failed to rotate trace file '%s': %s\n", path_.c_str(),
            Err_Errno2String(err));
  }
  fileSize_ = 0;
  // A failed open is tried again before the next write.
  OpenFile();
}

KOLMTraceWriter* TraceLogThread_Create(unsigned queueMiB, unsigned maxFiles, unsigned maxFileSize,
                                       const char* base) {
  if (queueMiB == 0 || maxFiles == 0 || maxFileSize <= KOLMTraceRecordHeaderSize ||
      base == nullptr || base[0] == '\0') {
    return nullptr;
  }
  return new KOLMTraceWriter(queueMiB, maxFiles, maxFileSize, base);
}

TSK_ReturnStatus TraceLogThread_Start(KOLMTraceWriter* writer) { return writer->Start(); }

void TraceLogThread_Destroy(KOLMTraceWriter* writer) { delete writer; }

void TraceLogThreadFlush(KOLMTraceWriter* writer) { writer->Flush(); }
