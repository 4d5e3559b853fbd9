/*
 * Runs a blocking client connection of the 9P protocol over one socket: requests are written
 * synchronously and replies are awaited in order of arrival. Frames come in on the socket's loop,
 * pass through pending_ under a spin lock, and are moved by a short-lived fiber to received_ under
 * mutex_, where ReceiveFrame waits. Init must succeed before frames are sent or received. A read
 * error or a close sets closed_ and signals the waiter.
 */
#include "kolm/p9/wire/p9_client.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"

KOLM9PBaseConnection::KOLM9PBaseConnection(int fd) : fd_(fd) {
  mutex_.SetName("9p-base-conn-%d", fd);
  sock_.maxFrameSize = kFrameCapacity;
}

KOLM9PBaseConnection::~KOLM9PBaseConnection() {
  Close();
  // Close returns at once when fd_ is already negative; this wait makes sure no callback fiber
  // still uses the object.
  WaitForCallbackFibers();
  received_.clear_and_dispose([](KOLM9PFrame* f) { delete f; });
  pending_.clear();
}

TSK_ReturnStatus KOLM9PBaseConnection::Init() {
  // Set before the socket is given fd_, so Close goes through sock_ from here on even when Init
  // fails.
  initialized_ = true;
  manager_ = static_cast<int>(KOLMFiber_GetManagerIndex());
  TSK_ReturnStatus status = sock_.InitFromFD(fd_, manager_);
  if (status != TSK_OK) {
    return status;
  }
  status = sock_.SetReadCB([this](std::unique_ptr<KOLM9PFrame> f) { OnFrame(std::move(f)); },
                           [this](TSK_ReturnStatus s) { OnError(s); }, false);
  if (status != TSK_OK) {
    return status;
  }
  sock_.StartReading();
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// Callbacks: on the socket's loop, where the fiber-aware mutex cannot wait.

void KOLM9PBaseConnection::OnFrame(std::unique_ptr<KOLM9PFrame> frame) {
  {
    KOLMSpinGuard g(pendingLock_);
    pending_.push_back(std::move(frame));
  }
  callbackFibers_++;
  KOLMFiber_CreateOn(
      manager_,
      [this] {
        {
          KOLMMutexGuard g(mutex_);
          QueuePending();
          cond_.Signal(&mutex_);
        }
        // The count drops last, after mutex_ is released, since the object may be destroyed once
        // it reaches zero.
        callbackFibers_--;
      },
      "9p-base-init-read", true);
}

// The caller holds mutex_, which keeps two fibers from interleaving their moves; pendingLock_ is
// held just for the pop, so the loop is not kept out during decoding. If two frames arrive before
// the first fiber runs, it moves both and the second fiber finds nothing.
void KOLM9PBaseConnection::QueuePending() {
  // Whichever fiber comes first takes every frame that has arrived, so the
  // frames keep their order.
  for (;;) {
    std::unique_ptr<KOLM9PFrame> f;
    {
      KOLMSpinGuard sg(pendingLock_);
      if (pending_.empty()) {
        break;
      }
      f = std::move(pending_.front());
      pending_.pop_front();
    }
    if (f->len >= P9_HEADER_SIZE) {
      f->Deserialize();
    }
    // The list keeps raw pointers and owns the frame from here until ReceiveFrame or the
    // destructor takes it.
    received_.push_back(*f.release());
    numReceived_++;
  }
}

void KOLM9PBaseConnection::OnError(TSK_ReturnStatus status) {
  if (KOLMFiber_OnFiber()) {
    ReadErrorCB(status);
    return;
  }
  callbackFibers_++;
  KOLMFiber_CreateOn(
      manager_,
      [this, status] {
        ReadErrorCB(status);
        callbackFibers_--;
      },
      "9p-base-init-err", true);
}

void KOLM9PBaseConnection::ReadErrorCB(TSK_ReturnStatus status) {
  if (status == TSK_RETRY) {
    Log("%s: connection closed\n", "ReadErrorCB");
  } else {
    Log("%s: %s\n", "ReadErrorCB", TSK_ReturnStatusToString(status));
  }
  KOLMMutexGuard g(mutex_);
  // Frames that arrived before the failure stay ahead of it, whichever
  // fiber runs first.
  QueuePending();
  closed_ = true;
  cond_.Signal(&mutex_);
}

void KOLM9PBaseConnection::WaitForCallbackFibers() {
  while (callbackFibers_.load() > 0) {
    KOLMFiber_Usleep(100);
  }
}

// ---------------------------------------------------------------------------

uint64_t KOLM9PBaseConnection::numReceived() {
  // Counts the frames queued and not yet taken, as ReceiveFrame counts down; it is not a running
  // total.
  KOLMMutexGuard g(mutex_);
  return numReceived_;
}

TSK_ReturnStatus KOLM9PBaseConnection::ReceiveFrame(std::unique_ptr<KOLM9PFrame>* out) {
  out->reset();
  KOLM9PFrame* f = nullptr;
  {
    KOLMMutexGuard g(mutex_);
    if (fd_ < 0) {
      return TSK_INVALID_HANDLE;
    }
    // Frames that came before a failure are still taken.
    while (received_.empty()) {
      if (closed_) {
        return TSK_FAILURE;
      }
      cond_.Wait(&mutex_);
    }
    f = &received_.front();
    received_.pop_front();
    numReceived_--;
  }
  out->reset(f);
  // A type the codec does not carry (RREMOVE) is left to the caller's bytes.
  if (!f->decoded && f->len >= P9_HEADER_SIZE && P9Cmd_IsServed(f->buf[P9_TYPE_OFFSET])) {
    f->Deserialize();
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLM9PBaseConnection::SendFrameInt(KOLM9PFrame* frame, bool freeBuffer) {
  {
    // The lock is dropped before the write, which may block, so the callback fibers can still
    // queue frames meanwhile.
    KOLMMutexGuard g(mutex_);
    if (fd_ < 0 || closed_) {
      return TSK_INVALID_HANDLE;
    }
  }
  TSK_ReturnStatus status = sock_.WriteFrameSync(frame);
  if (freeBuffer) {
    // Freed whether or not the write succeeded, so the caller cannot send this frame again.
    KOLMFree(frame->buf);
    frame->buf = nullptr;
    frame->capacity = 0;
    frame->len = 0;
  }
  return status;
}

TSK_ReturnStatus KOLM9PBaseConnection::SendFrame(const P9CmdDesc* desc) {
  auto frame = std::make_unique<KOLM9PFrame>();
  frame->Alloc(kFrameCapacity);
  TSK_ReturnStatus status = frame->Serialize(desc);
  if (status != TSK_OK) {
    return status;
  }
  return SendFrameInt(frame.get(), true);
}

TSK_ReturnStatus KOLM9PBaseConnection::DoFrameHandshake(const P9CmdDesc& request, P9CmdDesc* reply,
                                                        uint8_t* data, size_t dataSize) {
  TSK_ReturnStatus status = SendFrame(&request);
  if (status != TSK_OK) {
    return status;
  }
  std::unique_ptr<KOLM9PFrame> f;
  // The next frame received is taken as the reply; tags are not compared, so requests must go one
  // at a time.
  status = ReceiveFrame(&f);
  if (status != TSK_OK) {
    return status;
  }
  status = f->Deserialize();
  if (status != TSK_OK) {
    return status;
  }
  P9CmdDesc& got = f->desc;
  bool truncated = false;
  if (data != nullptr) {
    if (got.type == RREAD) {
      size_t n = std::min<size_t>(got.body.rread.count, dataSize);
      if (n != 0) {
        memcpy(data, got.body.rread.data, n);
      }
      truncated = n < got.body.rread.count;
    } else if (got.type == RREADLINK && got.bodyAlloc != nullptr && dataSize != 0) {
      const char* target = got.body.rreadlink->target;
      size_t n = strnlen(target, P9_SYMTGT_SIZE);
      // One byte is kept for the terminator: a 10-byte target with dataSize 8 copies 7 bytes and
      // counts as truncated.
      size_t copy = std::min(n, dataSize - 1);
      memcpy(data, target, copy);
      data[copy] = 0;
      truncated = copy < n;
    }
  }
  if (reply != nullptr) {
    // The reply takes the body over; the frame no longer frees it.
    *reply = got;
    got.bodyAlloc = nullptr;
    got.bodyAllocSize = 0;
    if (reply->type == RREAD) {
      // The frame is destroyed on return, so the reply keeps the count but no payload pointer;
      // read bytes reach the caller through data.
      reply->body.rread.data = nullptr;
    } else if (reply->type == RRPC) {
      reply->body.rpc.data = nullptr;
    }
  }
  // In 9P a reply's type is its request's plus one, as with Tversion 100 and Rversion 101. A
  // truncated copy is reported only here, after data and reply have been filled.
  if (got.type == request.type + 1) {
    status = truncated ? TSK_BUFFER_TOO_SMALL : TSK_OK;
  } else if (got.type == RLERROR) {
    status = KOLMWrapErrno(static_cast<int>(got.body.rlerror.ecode));
  } else {
    Warning("Unexpected op %s\n", P9Cmd_TypeName(got.type));
    status = TSK_FAILURE;
  }
  return status;
}

TSK_ReturnStatus KOLM9PBaseConnection::SetRootMCSUUID(const ZARNUUID& root) {
  P9CmdDescHolder d(TSETROOTMCSUUID, P9_NOTAG);
  P9SetUUID(d->body.tsetrootmcsuuid.uuid, root);
  return DoFrameHandshake(*d, nullptr, nullptr, 0);
}

TSK_ReturnStatus KOLM9PBaseConnection::SetClientUUID(const ZARNUUID& client) {
  P9CmdDescHolder d(TSETCLIENTUUID, P9_NOTAG);
  P9SetUUID(d->body.tsetclientuuid.clientUUID, client);
  return DoFrameHandshake(*d, nullptr, nullptr, 0);
}

TSK_ReturnStatus KOLM9PBaseConnection::SendVersion(const P9CmdTVersion* version) {
  P9CmdDescHolder d(TVERSION, P9_NOTAG);
  d->body.tversion = *version;
  return DoFrameHandshake(*d, nullptr, nullptr, 0);
}

void KOLM9PBaseConnection::Close() {
  if (fd_ < 0) {
    return;
  }
  if (!initialized_) {
    close(fd_);
    fd_ = -1;
    return;
  }
  Log("9PCONN: closing socket for conn 0x%p fd=%d\n", static_cast<void*>(this), fd_);
  sock_.StopWriting();
  sock_.StopReading();
  // The callbacks are removed before the wait, so no new callback fiber starts while the count
  // runs down.
  sock_.SetReadCB(nullptr, nullptr, false);
  sock_.Close(false);
  // Waits without holding mutex_, which the fibers need in order to finish.
  WaitForCallbackFibers();
  KOLMMutexGuard g(mutex_);
  fd_ = -1;
  closed_ = true;
  cond_.Signal(&mutex_);
}
