// KOLMTraceWriter: the process's trace-file writer, a thread that writes
// queued trace records to a rotating file. Append, Flush and the counters are
// safe from any thread or fiber and never wait for the file; Start and Stop
// belong to the one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

class KOLMThread;

// One record in a trace file, records back to back, little-endian:
//
//   offset  width  field
//   0       4      record length in bytes, this header included
//   4       2      trace class
//   6       2      zero
//   8       8      wall-clock time of the Append, microseconds since 1970
//   16      n      payload
constexpr size_t KOLMTraceRecordHeaderSize = 16;

class KOLMTraceWriter {
 public:
  // Writes "<base>.trc"; a record that would take it past maxFileSize bytes
  // first rotates it (File_Rotate), keeping maxFiles files in all. Records
  // beyond queueMiB MiB waiting for the thread are dropped, not waited for.
  // REQUIRES: queueMiB >= 1, maxFiles >= 1, maxFileSize > KOLMTraceRecordHeaderSize.
  KOLMTraceWriter(unsigned queueMiB, unsigned maxFiles, unsigned maxFileSize, std::string base);
  // Stops a running writer.
  ~KOLMTraceWriter();
  KOLMTraceWriter(const KOLMTraceWriter&) = delete;
  KOLMTraceWriter& operator=(const KOLMTraceWriter&) = delete;

  // Opens the file (mode 0600, never through a symbolic link, only a regular
  // file of this user) and starts the thread; records are taken from then on.
  TSK_ReturnStatus Start();
  // Refuses further records, writes every queued one, then ends the thread
  // and closes the file. Waits without blocking a fiber's manager.
  void Stop();

  // Queues one record; false when it was dropped (not running, queue full,
  // or larger than a whole file).
  bool Append(uint16_t traceClass, const void* payload, size_t length);
  // Asks the thread to write what is queued now; returns at once.
  void Flush();

  const std::string& FileName() const { return path_; }
  // Records refused by Append or lost to a failed write.
  uint64_t DroppedRecords() const;
  // Records on the file so far.
  uint64_t WrittenRecords() const;

 private:
  void Run();
  void WriteBatch(const std::string& batch);
  // Writes `bytes` holding `records` records to the open file.
  void WriteOut(const std::string& bytes, size_t offset, size_t length, uint64_t records);
  bool OpenFile();
  void Rotate();

  const size_t queueLimit_;
  const unsigned maxFiles_;
  const uint64_t maxFileSize_;
  const std::string path_;

  mutable KOLMMutex mutex_;
  KOLMCond workCond_;  // the thread waits here for work
  // Guarded by mutex_:
  std::string queue_;  // encoded records, oldest first
  bool running_ = false;
  bool stopping_ = false;
  bool flushRequested_ = false;
  uint64_t dropped_ = 0;
  uint64_t written_ = 0;

  // Only the thread touches these while it runs.
  int fd_ = -1;
  uint64_t fileSize_ = 0;

  std::unique_ptr<KOLMThread> thread_;
  KOLMBaton finished_;  // posted as the thread's last act
};

// The base library's trace-thread calls, as the platform makes them.
// Null when the arguments are unusable (see the constructor).
KOLMTraceWriter* TraceLogThread_Create(unsigned queueMiB, unsigned maxFiles, unsigned maxFileSize,
                                       const char* base);
TSK_ReturnStatus TraceLogThread_Start(KOLMTraceWriter* writer);
// Stops and frees; accepts null.
void TraceLogThread_Destroy(KOLMTraceWriter* writer);
void TraceLogThreadFlush(KOLMTraceWriter* writer);
