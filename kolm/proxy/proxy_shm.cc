/*
 * Answers a client's requests to map and unmap virtual machine memory, and runs the commands found
 * in the ring that such a mapping may hold. A map request checks the ring and records it on the
 * connection; a poll fiber then takes batches of slot indexes from it and starts one fiber per
 * valid index on the server connection's manager. Refusals travel as error replies while the
 * handlers return TSK_OK. Polling must be stopped, and its commands finished, before the ring can
 * be unmapped.
 */
#include "kolm/proxy/proxy_shm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_frame_builders.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/proxy_host.h"
#include "kolm/runtime/fiber.h"

namespace {

std::atomic<KOLMProxyShmOps*> gOps{nullptr};

// Views a plain 32-bit word of the mapping as an atomic; header plus offset must be 4-byte
// aligned.
std::atomic_ref<uint32_t> Field(void* header, size_t offset) {
  return std::atomic_ref<uint32_t>(
      *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(header) + offset));
}

// Takes ownership: the send list keeps the released frame, and numSend moves in step with it. A
// null reply queues nothing.
void QueueReply(KOLMProxyConn* conn, KOLM9PUtil::FramePtr reply) {
  if (reply == nullptr) {
    return;
  }
  conn->client.sendList.push_back(*reply.release());
  conn->client.numSend++;
  conn->cond.Signal(&conn->mutex);
}

// The request's page numbers, which the packed body does not align.
std::vector<uint64_t> PagesOf(const P9CmdTShmMap* req) {
  // The count comes from the request, so it is capped before it sizes the vector and the copy.
  const uint32_t n = std::min<uint32_t>(req->numEntries, P9_MAX_SHM_ENTRIES);
  std::vector<uint64_t> pages(n);
  memcpy(pages.data(), reinterpret_cast<const uint8_t*>(req) + offsetof(P9CmdTShmMap, entries),
         n * sizeof(uint64_t));
  return pages;
}

// A status without a positive errno becomes EIO, so an error reply never carries 0.
uint32_t ErrnoOf(TSK_ReturnStatus status) {
  const int e = TSK_ReturnStatusToErrno(status);
  return e > 0 ? static_cast<uint32_t>(e) : EIO;
}

}  // namespace

void KOLMProxyShm_SetOps(KOLMProxyShmOps* ops) { gOps.store(ops); }
KOLMProxyShmOps* KOLMProxyShm_Ops() { return gOps.load(); }

// ---------------------------------------------------------------------------
// TSHMMAP and TSHMUNMAP

TSK_ReturnStatus KOLMProxyConn::HandleSharedMemoryMapRequest(std::unique_ptr<KOLM9PFrame> frame) {
  const uint16_t tag = frame->Tag();
  KOLMProxyShmOps* ops = KOLMProxyShm_Ops();
  KOLMGuxContext* context = ops != nullptr ? ops->FindContext(vmContextId) : nullptr;
  if (context == nullptr) {
    Warning("PROXY: %s: Failed to find gux context for wexad:%u\n", name, vmContextId);
    QueueReply(this, KOLM9PUtil::GenerateRLError(tag, ENXIO));
    return TSK_OK;
  }
  if (frame->Deserialize() != TSK_OK || frame->desc.bodyAlloc == nullptr) {
    QueueReply(this, KOLM9PUtil::GenerateRLError(tag, EINVAL));
    return TSK_OK;
  }
  const auto* req = static_cast<const P9CmdTShmMap*>(frame->desc.bodyAlloc);
  const bool rings = (req->flags & P9_SHMMAP_FLAG_COMPLETION_RING) != 0;
  if (rings && HasShmRing()) {
    // A second ring would leave the first one's poll fiber on old memory.
    QueueReply(this, KOLM9PUtil::GenerateRLError(tag, EINVAL));
    return TSK_OK;
  }
  guxContext = context;
  const std::vector<uint64_t> pages = PagesOf(req);
  const auto n = static_cast<uint32_t>(pages.size());
  void* base = nullptr;
  size_t bytes = 0;
  TSK_ReturnStatus status =
      ops->SetupSharedMem(context, pages.data(), n, req->entrySize, req->flags, &base, &bytes);
  if (status != TSK_OK) {
    Warning("PROXY: %s: Failed to create shared memory %s\n", name,
            TSK_ReturnStatusToString(status));
    QueueReply(this, KOLM9PUtil::GenerateRLError(tag, ErrnoOf(status)));
    return TSK_OK;
  }
  if (rings) {
    // On the heap because ring.publish is a raw pointer that gets copied into shmRing, the poll
    // loop and each command; moving the unique_ptr into shmPublish leaves the address unchanged.
    auto publish = std::make_unique<ShmPublish>();
    ShmRing ring;
    ring.publish = publish.get();
    if (KOLMShmRingCheck(base, bytes, &ring) != TSK_OK) {
      Warning("PROXY: %s: Failed to create shared memory %s\n", name, "ring header invalid");
      ops->UnmapSharedMem(context, pages.data(), n, req->entrySize, req->flags, base);
      QueueReply(this, KOLM9PUtil::GenerateRLError(tag, EINVAL));
      return TSK_OK;
    }
    ring.mapping = base;
    ring.mappingBytes = bytes;
    shmRing = ring;
    shmPublish = std::move(publish);
  }
  QueueReply(this, KOLM9PUtil::GenerateRShmMap(tag));
  return TSK_OK;
}

TSK_ReturnStatus KOLMProxyConn::HandleSharedMemoryUnmapRequest(std::unique_ptr<KOLM9PFrame> frame) {
  const uint16_t tag = frame->Tag();
  KOLMProxyShmOps* ops = KOLMProxyShm_Ops();
  if (ops == nullptr || guxContext == nullptr || !HasShmRing() || pollFiber != nullptr) {
    // Nothing mapped to unmap (or the ring is being polled): memory untouched.
    QueueReply(this, KOLM9PUtil::GenerateRLError(tag, EINVAL));
    return TSK_OK;
  }
  if (frame->Deserialize() != TSK_OK || frame->desc.bodyAlloc == nullptr) {
    QueueReply(this, KOLM9PUtil::GenerateRLError(tag, EINVAL));
    return TSK_OK;
  }
  const auto* req = static_cast<const P9CmdTShmUnmap*>(frame->desc.bodyAlloc);
  const std::vector<uint64_t> pages = PagesOf(req);
  const TSK_ReturnStatus status =
      ops->UnmapSharedMem(guxContext, pages.data(), static_cast<uint32_t>(pages.size()),
                          req->entrySize, req->flags, shmRing.submission);
  if (status != TSK_OK) {
    Warning("PROXY: %s: Failed to unmap shared memory %s", name, TSK_ReturnStatusToString(status));
  }
  // The ring goes first, as it points into shmPublish.
  if ((req->flags & P9_SHMMAP_FLAG_COMPLETION_RING) != 0) {
    shmRing = ShmRing();
    shmPublish.reset();
  }
  QueueReply(this, KOLM9PUtil::GenerateRShmUnmap(tag));
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// Polling

int KOLMProxyConn::PickPollerManagerIdx() {
  // The last manager: 8 managers give index 7. Zero is handled apart because the unsigned n - 1
  // would wrap.
  const unsigned n = KOLMFiber_GetNumManagers();
  return n == 0 ? 0 : static_cast<int>(n - 1);
}

bool KOLMProxyConn::StartPollFiber() {
  // Commands run on the server's connection in this process: a daemon of
  // both roles, a local server, an XRS client with a context and a ring.
  if (!HasShmRing() || guxContext == nullptr || vmContextId == 0 || serverIsRemote != 0 ||
      dialect != KOLMProxyDialect_XRS || !manager->IsDaemon() || !manager->ServerRole() ||
      !manager->ProxyRole()) {
    return false;
  }
  if (pollFiber != nullptr) {
    return true;
  }
  // An earlier StopPolling left this true, and the new loop would exit at once.
  pollStop_.store(false);
  // Used as a counter, not an owner: the deleter posts the baton instead of freeing it, once the
  // connection and every command have dropped their references.
  pollCmdRef_ = std::shared_ptr<KOLMBaton>(&pollCmdsDone_, [](KOLMBaton* done) { done->Post(); });
  pollFiber = KOLMFiber_CreateOn(
      PickPollerManagerIdx(), [this] { PollLoop(); }, "poll_fib");
  return true;
}

void KOLMProxyConn::MarkShmRingRemote() {
  if (!HasShmRing()) {
    return;
  }
  Field(shmRing.submission, KOLMShmRingRemoteFlag).store(1, std::memory_order_relaxed);
  // Orders the flag's store before later loads too, which a release store would not do.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void KOLMProxyConn::PollLoop() {
  ShmRing ring;
  KOLMGuxContext* context;
  std::string connName;
  {
    // Snapshot under the lock, then poll without it. The copies stay valid because unmapping is
    // refused while pollFiber is set.
    KOLMMutexGuard g(mutex);
    ring = shmRing;
    context = guxContext;
    connName = name;
  }
  KOLMProxyShmOps* ops = KOLMProxyShm_Ops();
  if (ops == nullptr) {
    return;
  }
  const uint64_t slots = ops->NumSlots(context);
  // Resumes at the consumer head stored in the ring rather than at 0.
  uint32_t head = Field(ring.submission, KOLMShmRingConsumerHead).load(std::memory_order_relaxed);
  uint32_t idle = 0;
  uint32_t batch[KOLMShmRingBatch];
  while (!pollStop_.load(std::memory_order_acquire)) {
    bool broken = false;
    const uint32_t n = KOLMShmRingTake(ring, &head, batch, &broken);
    if (broken) {
      Warning("PROXY: %s: shared memory ring commit %u ahead of head %u: polling stopped\n",
              connName.c_str(), Field(ring.submission, KOLMShmRingProducerCommit).load(), head);
      return;
    }
    if (n == 0) {
      // Empty passes spin without yielding up to the limit; were it 100, the 101st would yield.
      if (++idle > KOLMShmRingIdlePasses) {
        idle = 0;
        KOLMFiber::Yield();
      }
      continue;
    }
    idle = 0;
    bool remote;
    uint64_t handle;
    {
      // Read again for each batch, since the server can change during polling. Once it is remote,
      // no command is started here.
      KOLMMutexGuard g(mutex);
      remote = serverIsRemote != 0;
      handle = serverConnHandle;
    }
    for (uint32_t i = 0; i < n && !remote; i++) {
      const uint32_t index = batch[i];
      // The index is read from shared memory: with 64 slots, 0 to 63 pass, and a bad one is
      // skipped while the rest of the batch runs.
      if (index >= slots) {
        Warning("PROXY: %s: shared memory slot %u past the region (%lu slots)\n", connName.c_str(),
                index, static_cast<unsigned long>(slots));
        continue;
      }
      std::shared_ptr<KOLMBaton> ref = pollCmdRef_;
      KOLMFiber_CreateOn(
          ops->ServerConnManager(handle),
          [ops, context, handle, ring, index, ref = std::move(ref)]() mutable {
            ops->HandleShmCmd(context, handle, ring, index);
            // Released only after the command returns, since this may be what lets StopPolling go
            // on.
            ref.reset();
          },
          "poll_loop", true);
    }
    KOLMFiber::Yield();
  }
}

// Call without holding mutex: PollLoop locks it, so joining under it could deadlock. pollFiber is
// cleared last, which keeps unmapping refused until the loop and its commands have ended.
void KOLMProxyConn::StopPolling() {
  KOLMFiber* fiber;
  {
    KOLMMutexGuard g(mutex);
    fiber = pollFiber;
  }
  if (fiber == nullptr) {
    return;
  }
  pollStop_.store(true, std::memory_order_release);
  fiber->Join();
  // Drops the connection's own reference. With no command running this posts the baton itself, so
  // the wait ends at once.
  pollCmdRef_.reset();
  pollCmdsDone_.Wait();
  KOLMMutexGuard g(mutex);
  pollFiber = nullptr;
}

// Leaves out the connection's own reference: a use count of 4 means 3 commands. The count is a
// snapshot, and reads 0 once StopPolling has dropped that reference, even if commands still run.
uint32_t KOLMProxyConn::NumPollCmds() const {
  const long n = pollCmdRef_.use_count();
  return n > 1 ? static_cast<uint32_t>(n - 1) : 0;
}
