// Private to the physical log's own files: its log-line prefix and the replay's write state.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/memory.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/physical_log.h"

// Every line that names the log starts "PHYSLOG: <uuid>: ".
#define PLOG_LOG(fmt, ...) Log("PHYSLOG: %s: " fmt, name_, ##__VA_ARGS__)
#define PLOG_WARN(fmt, ...) Warning("PHYSLOG: %s: " fmt, name_, ##__VA_ARGS__)

// The replay gathers the images of consecutive records in a window, one image per block (a
// later record's image replaces an earlier one's), and writes a full window home as one batch
// on a fiber of its own while the next window fills. An image stays where the journal's replay
// read it until the journal takes its buffer back; only the images still the latest of their
// block then are copied into the window.
struct KOLMPhysicalLog::ReplayWrite {
  struct Target {
    ZARNUUID uuid;
    KOLMObjHandleStruct* handle;
    bool opened;  // by the replay (no chunk of the store)
  };
  struct Window {
    uint8_t* images = nullptr;
    uint64_t capacity = 0;  // images
    std::vector<std::pair<size_t, uint64_t>> slots;  // (target, block) of each image
    std::vector<const uint8_t*> lent;  // per slot: its image in the journal's buffer, or null
    std::vector<size_t> onLoan;        // the slots whose image is still the journal's
    std::map<std::pair<size_t, uint64_t>, size_t> index;
    std::vector<Target> targets;
  };
  // Images a window gathers before it is written (more for a larger record).
  static constexpr uint64_t kWindowBytes = 16ULL << 20;

  explicit ReplayWrite(KOLMObjStoreBackend::Backend* backend) : be(backend) {}
  ~ReplayWrite() {
    Join();
    for (Window& w : windows) {
      KOLMAlignedFree(w.images);
    }
    for (KOLMObjHandleStruct*& h : opened) {
      be->Close(&h);
    }
  }
  void Join() {
    if (fiber != nullptr) {
      fiber->Join();
      fiber = nullptr;
    }
  }
  // Forgets the window's images.
  static void Discard(Window* w) {
    w->targets.clear();
    w->slots.clear();
    w->lent.clear();
    w->onLoan.clear();
    w->index.clear();
  }
  // Copies the images the journal lent the window into it.
  static void Keep(Window* w, uint64_t bs) {
    for (size_t slot : w->onLoan) {
      memcpy(w->images + slot * bs, w->lent[slot], bs);
      w->lent[slot] = nullptr;
    }
    w->onLoan.clear();
  }

  KOLMObjStoreBackend::Backend* be;
  Window windows[2];
  unsigned filling = 0;
  std::vector<KOLMObjHandleStruct*> opened;  // closed when the replay ends
  KOLMFiber* fiber = nullptr;  // writing the other window
  std::unique_ptr<KOLMFiberAIO> batch;
  TSK_ReturnStatus status = TSK_OK;
};
