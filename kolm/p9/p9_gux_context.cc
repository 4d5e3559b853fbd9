#include "kolm/p9/p9_gux_context.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"

void KOLMGuxContext::Exit() {
  Log("GUX: Exit\n");
  if (crossFd != -1) {
    close(crossFd);
    crossFd = -1;
  }
}

KOLMGuxContext* KOLMGuxContextTable::FindOrCreate(uint32_t wexad) {
  KOLMMutexGuard guard(mutex_);
  std::unique_ptr<KOLMGuxContext>& slot = contexts_[wexad];
  if (slot == nullptr) {
    slot = std::make_unique<KOLMGuxContext>();
  }
  return slot.get();
}

KOLMGuxContext* KOLMGuxContextTable::Find(uint32_t wexad) {
  KOLMMutexGuard guard(mutex_);
  auto it = contexts_.find(wexad);
  return it == contexts_.end() ? nullptr : it->second.get();
}

KOLMGuxContextTable* KOLMTestControllerGuxContexts() {
  // Never destroyed: connections may still point at contexts while the
  // process exits.
  static KOLMGuxContextTable* const table = new KOLMGuxContextTable();
  return table;
}

TSK_ReturnStatus KOLMZCCrossFdRecv(KOLMGuxContext* context, int socket, uint32_t contextId,
                                   int timeoutMs) {
  if (context->crossFd != -1) {
    close(context->crossFd);
    context->crossFd = -1;
  }
  const KOLMClock::time_point deadline =
      KOLMGetTimeSteady() + static_cast<int64_t>(timeoutMs) * 1000000;
  for (;;) {
    char byte = 0;
    iovec iov = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (KOLMGetTimeSteady() >= deadline) {
        Warning("GUX: %u: no cross descriptor within %d ms\n", contextId, timeoutMs);
        return TSK_BAD_PARAM;
      }
      KOLMFiber_Usleep(1000);
      continue;
    }
    if (n <= 0) {
      Warning("GUX: %u: cross descriptor receive failed: %s\n", contextId,
              n < 0 ? strerror(errno) : "end of stream");
      return TSK_BAD_PARAM;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int fd = -1;
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
        context->crossFd = fd;
        Log("GUX: %u: cross descriptor fd=%d\n", contextId, fd);
        return TSK_OK;
      }
    }
    Warning("GUX: %u: message without a cross descriptor\n", contextId);
    return TSK_BAD_PARAM;
  }
}
