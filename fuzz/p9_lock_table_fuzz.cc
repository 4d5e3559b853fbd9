// Arbitrary bytes as a run of lock requests against the byte-map model of
// tests/p9/lock_model.h: after every step the table must hold exactly the
// model's locks (canonical entries, one owner's together and in order) and
// give the model's answer; a request ending before its start must be refused
// and change nothing; the exit of both connections must leave no entry.
//
// Input: byte 0 bit 0 picks the window (0: the start of the file, 1: its last
// bytes); then steps of 4 bytes: op (low 4 bits 15: clear the connection of
// bit 4, else the holder op % 6), type (% 3; bit 7: the range reversed),
// first cell (% 65), span (% 66, cut at the last cell).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_util.h"
#include "kolm/p9/p9_lock_table.h"
#include "kolm/platform/log.h"
#include "tests/p9/lock_model.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "p9_lock_table_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KOLMFuzzQuietLog();
  if (size == 0) {
    return 0;
  }
  using lockmodel::kCells;
  const lockmodel::Window window =
      (data[0] & 1) != 0 ? lockmodel::Window::kTop : lockmodel::Window::kStart;
  ZARNUUID volume;
  volume.words[0] = 1;
  volume.words[1] = 2;
  const P9LockObject key{volume, 0, 42};
  lockmodel::Model model(window, key);
  P9LockTable table;
  for (size_t i = 1; i + 4 <= size; i += 4) {
    const uint8_t op = data[i];
    if ((op & 0x0f) == 0x0f) {
      const int conn = (op >> 4) & 1;
      table.ClearLockEntries(volume, 0, key.objId, model.Conn(conn));
      model.ClearConn(conn);
    } else {
      const int holder = op % lockmodel::kHolders;
      const uint8_t type = (data[i + 1] & 0x7f) % 3;
      const int first = data[i + 2] % kCells;
      int last = first + data[i + 3] % (kCells + 1);
      last = last < kCells ? last : kCells - 1;
      P9LockEntry request = model.Request(holder, type, first, last);
      bool blocked = false;
      if ((data[i + 1] & 0x80) != 0 && first < last) {
        const uint64_t start = request.start;
        request.start = request.end;
        request.end = start;
        Check(table.HandlePosixLock(key, request, &blocked) == TSK_BAD_PARAM && !blocked,
              "a reversed range was not refused");
      } else {
        Check(table.HandlePosixLock(key, request, &blocked) == TSK_OK, "a request failed");
        Check(blocked == model.Apply(holder, type, first, last), "blocked differs from the model");
      }
    }
    const std::string diff = model.Compare(&table);
    if (!diff.empty()) {
      fprintf(stderr, "%s", diff.c_str());
    }
    Check(diff.empty(), "the table differs from the model");
    Check(table.NumLockedObjects() == (model.Empty() ? 0u : 1u), "the key outlived its locks");
  }
  for (int conn = 0; conn < lockmodel::kConns; conn++) {
    table.ClearConnLockEntries(model.Conn(conn));
  }
  Check(table.NumLockEntries() == 0 && table.NumLockedObjects() == 0, "locks left at exit");
  Log_Exit();
  return 0;
}
