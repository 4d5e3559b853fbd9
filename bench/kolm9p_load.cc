// The client module's load, as diodload makes it: N threads on one volume
// connection, each reading "zero" and writing "null" at offset 0 in frames
// of msize - 24 bytes, or sending getattrs of "zero". Both files lie in the
// store's default volume. Prints "N ops/s, R rMB/s, W wMB/s" as diodload does.
//   bench_kolm9p_load PORT STORE-UUID rw|getattr THREADS SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kolm9p/builders.h"
#include "kolm9p/locator.h"
#include "kolm9p/module.h"

namespace {

// Each thread gets its own pair, so no two workers send requests on the same fid.
struct Fids {
  uint32_t zero = KOLM9P_NO_FID;
  uint32_t null = KOLM9P_NO_FID;
};

// Allocates a new fid and binds it to `name`, one step below `from`. After success the caller
// holds *to and gives it back with KOLM9PVolumeClunkAndFree.
bool Walk(KOLM9PVolume* v, uint32_t from, uint32_t* to, const char* name) {
  *to = KOLM9PVolumeFidAlloc(v);
  const TSK_ReturnStatus status = KOLM9PVolumeSendWalk(v, from, *to, name, nullptr, nullptr);
  if (status != TSK_OK) {
    fprintf(stderr, "walk to '%s' failed: 0x%x\n", name, status);
    return false;
  }
  return true;
}

// The default volume's working directory: volumes/<volume>/default, the
// volume named by the "default" link.
bool DefaultDir(KOLM9PVolume* v, uint32_t* dir) {
  uint32_t volumes, link, vol;
  if (!Walk(v, 0, &volumes, "volumes") || !Walk(v, volumes, &link, "default")) {
    return false;
  }
  char target[256] = {};
  if (KOLM9PVolumeSendReadlink(v, link, target, sizeof target) != TSK_OK || strlen(target) < 36) {
    fprintf(stderr, "the default link reads '%s'\n", target);
    return false;
  }
  // Only the first 36 characters of the link's target name the volume's directory; anything after
  // them is cut off, and a shorter target was refused above.
  target[36] = '\0';
  // The second walk starts from vol, so it runs only if the first succeeded. The three helper fids
  // are then released, while *dir stays open for the caller.
  const bool ok = Walk(v, volumes, &vol, target) && Walk(v, vol, dir, "default");
  KOLM9PVolumeClunkAndFree(v, link, true);
  KOLM9PVolumeClunkAndFree(v, vol, true);
  KOLM9PVolumeClunkAndFree(v, volumes, true);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s PORT STORE-UUID rw|getattr THREADS SECONDS\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  const bool getattr = strcmp(argv[3], "getattr") == 0;
  const int threads = atoi(argv[4]);
  const int secs = atoi(argv[5]);
  // atoi gives 0 for text that is not a number, so these range checks also turn away words.
  if (port <= 0 || port > 65535 || threads <= 0 || secs <= 0 ||
      (!getattr && strcmp(argv[3], "rw") != 0)) {
    fprintf(stderr, "bad arguments\n");
    return 2;
  }
  if (init_module() != 0) {
    fprintf(stderr, "the module did not load\n");
    return 1;
  }
  KOLM9PVolLocator locator;
  KOLM9PVolume* v = nullptr;
  TSK_ReturnStatus status = KOLM9PParseVolLocator(argv[2], &locator);
  if (status == TSK_OK) {
    // Runs only with a parsed locator; status then holds the error of whichever step failed.
    status = KOLM9PVolumeAdd("127.0.0.1", static_cast<uint16_t>(port), "bench", locator, &v);
  }
  if (status != TSK_OK) {
    fprintf(stderr, "adding the volume failed: 0x%x\n", status);
    cleanup_module();
    return 1;
  }
  uint32_t dir = KOLM9P_NO_FID;
  if (!DefaultDir(v, &dir)) {
    KOLM9PVolumeRemove(v);
    cleanup_module();
    return 1;
  }
  // Leaves room for the request's header, so that header and data fit one frame: with an msize of
  // 65536 and the 24 bytes, 65512 remain.
  const uint32_t chunk = v->msize - KOLM9P_RW_OVERHEAD;
  // All fids are walked before the first thread starts, which keeps the walks out of the measured
  // time and the vector unchanged while workers index it.
  std::vector<Fids> fids(threads);
  for (Fids& f : fids) {
    if (!Walk(v, dir, &f.zero, "zero") || !Walk(v, dir, &f.null, "null")) {
      KOLM9PVolumeRemove(v);
      cleanup_module();
      return 1;
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ops{0}, readBytes{0}, writeBytes{0}, failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    // t is captured by value because the loop goes on changing it while the worker runs.
    workers.emplace_back([&, t] {
      std::vector<char> buf(chunk);
      P9ObjectAttr attr;
      while (!stop.load(std::memory_order_relaxed)) {
        if (getattr) {
          if (KOLM9PVolumeSendGetAttr(v, fids[t].zero, &attr, nullptr) != TSK_OK) {
            failures++;
            break;
          }
          ops++;
          continue;
        }
        KOLM9PSgArray* sg = nullptr;
        // Puts the single element right behind its header, forming a one-entry list on the stack
        // without an allocation. It describes this thread's buffer, which the read fills and the
        // write sends.
        struct {
          KOLM9PSgArray header;
          KOLM9PSgElem elem;
        } one;
        one.header = {KOLM9P_SG_VIRT_ADDR, 1, 1, 0};
        one.elem = {0, reinterpret_cast<uintptr_t>(buf.data()), chunk, 0};
        sg = &one.header;
        uint64_t done = 0;
        if (KOLM9PVolumeSendRWOne(v, fids[t].zero, true, sg, &done) != TSK_OK) {
          failures++;
          break;
        }
        // Adds the bytes reported as done, not chunk, so a short transfer counts for what it
        // moved.
        readBytes += done;
        done = 0;
        if (KOLM9PVolumeSendRWOne(v, fids[t].null, false, sg, &done) != TSK_OK) {
          failures++;
          break;
        }
        writeBytes += done;
        // One operation here is a read and a write together: 1000 ops/s means 2000 requests/s. In
        // getattr mode it is a single request.
        ops++;
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  stop = true;
  for (std::thread& w : workers) {
    w.join();
  }
  // Taken after the joins, so requests still under way at the stop count in both the totals and
  // the time.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Already includes the seconds, so bytes divided by it give MiB/s: 10485760000 bytes in 10 s
  // print as 1000.
  const double mib = 1024.0 * 1024.0 * elapsed;
  printf("kolm9p: %.0f ops/s, %.0f rMB/s, %.0f wMB/s\n", ops / elapsed, readBytes / mib,
         writeBytes / mib);
  // Teardown runs in reverse: file fids, directory, volume, then the module.
  for (Fids& f : fids) {
    KOLM9PVolumeClunkAndFree(v, f.zero, true);
    KOLM9PVolumeClunkAndFree(v, f.null, true);
  }
  KOLM9PVolumeClunkAndFree(v, dir, true);
  KOLM9PVolumeRemove(v);
  cleanup_module();
  // A failed request ends only its own worker, so the rates are still printed, but the exit status
  // becomes 1.
  if (failures > 0) {
    fprintf(stderr, "%lu requests failed\n", static_cast<unsigned long>(failures.load()));
    return 1;
  }
  return 0;
}
