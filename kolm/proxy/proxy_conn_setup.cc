// KOLMProxyConn's way to the owning server: the connect attempts, the fixed
// sequence of set-up exchanges under the reserved tag, and the replay of the
// client's fids and pending requests on the new server.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame_builders.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/proxy.h"
#include "kolm/proxy/proxy_conn.h"
#include "kolm/proxy/proxy_host.h"
#include "kolm/proxy/proxy_shm.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/param.h"

namespace {

// Used for three separate limits: the whole connect loop, the wait for one set-up reply, and a
// series of set-ups that the server closes without answering.
constexpr double kConnectLimitSec = 240.0;
constexpr unsigned kConnectTimeoutMs = 5000;
// Bounds each sleep in WaitForServerFrame, so its time limit is tested again even if nothing
// signals.
constexpr int kWaitSliceMs = 5000;
constexpr uint64_t kAttemptPauseUs = 1000000;
std::atomic<uint64_t> gAttemptPauseUs{kAttemptPauseUs};
// After a new owner is named: attempts 100 ms apart for about a second.
constexpr uint64_t kQuickAttemptPauseUs = 100000;
// With 5000 fids or more, recovery drops its log line for each walked fid.
constexpr size_t kQuietRecoveryFids = 4999;

// Takes a steady-clock time in nanoseconds; values from Now() are not meant for it.
double SecondsSince(KOLMClock::time_point from) {
  return static_cast<double>(KOLMGetTimeSteady() - from) / 1e9;
}

// Compares exact text. DoConnect treats any other address as remote, which turns on TLS under
// KOLMEnableTLS_Remote and skips the VM context step.
bool IsLocalAddress(const char* address) {
  return strcmp(address, "127.0.0.1") == 0 || strcmp(address, "::ffff:127.0.0.1") == 0;
}

std::string UUIDLine(const ZARNUUID& u) { return KOLMUUIDText(u).text; }

}  // namespace

// Runs with the mutex held, since the pauses wait on it. A true result does not by itself mean
// connected: it is also returned when connecting is switched off, before or during the attempts.
// False means the connection should close, with the reason in *err, except that an exit already
// requested on entry leaves *err untouched.
bool KOLMProxyConn::CheckConnectAndRecover(bool checkExists, bool retry, int* err) {
  if (exitRequested != 0) {
    return false;
  }
  *err = 0;
  const KOLMClock::time_point start = KOLMGetTimeSteady();
  if (connectEnabled == 0) {
    Log("PROXY: %s: failed to connect in %.1f sec: connectEnabled=%u numAttempts=%u\n", name,
        SecondsSince(start), 0u, 0u);
    return true;
  }
  uint32_t attempt = 0;
  for (;;) {
    attempt++;
    const double elapsed = SecondsSince(start);
    // Tested at the start of each attempt, so an attempt begun just before the limit may still
    // finish and succeed after it.
    if (elapsed >= kConnectLimitSec) {
      Warning("PROXY_ERROR: %s: Failed to connect in %.1f sec: permanent failure, closing. "
              "numRetries=%u\n",
              name, elapsed, attempt);
      *err = ETIMEDOUT;
      return false;
    }
    bool attempted = false;
    TSK_ReturnStatus status = TSK_OK;
    bool found = true;
    // The chosen default is stored in fidState, so later attempts and reconnects keep to the same
    // root. With retry set, a failed lookup skips the connect and goes on to the pause.
    if (fidState.rootObj.IsNone()) {
      ZARNUUID root;
      if (manager->FindRootMCS(&root) != TSK_OK) {
        *err = ENOENT;
        Warning("%s %s: no such RootMCS found.\n", retry ? "PROXY:" : "PROXY_ERROR:", name);
        if (!retry) {
          return false;
        }
        found = false;
      } else {
        fidState.rootObj = root;
        Log("PROXY: %s: Using default RootMCS: %s\n", name, UUIDLine(root).c_str());
      }
    }
    if (found) {
      // Final even with retry set: a decommissioned root will not come back by waiting.
      if (manager->WasObjDecommissioned(fidState.rootObj)) {
        Warning("PROXY_ERROR: %s: RootMCS was recently decommissioned.\n", name);
        *err = ENOENT;
        return false;
      }
      if (checkExists) {
        status = manager->ObjectIsKOLM(fidState.rootObj);
        if (status != TSK_OK) {
          *err = ENOENT;
          Warning("%s %s: RootMCS does not exist: %s\n", retry ? "PROXY:" : "PROXY_ERROR:", name,
                  TSK_ReturnStatusToString(status));
          if (!retry) {
            return false;
          }
          found = false;
        }
      }
    }
    if (found) {
      attempted = true;
      // Replies left from the previous connection must go first, because WaitForServerFrame takes
      // the first frame in the list as the answer to its request.
      DropList(&server.recvList, &server.numRecv);
      bool decommissioned = false;
      status = DoConnect(&decommissioned);
      if (decommissioned) {
        *err = ENOENT;
        return false;
      }
      if (status == TSK_OK) {
        // Cleared before the set-up starts: WaitForServerFrame gives up when this is set, so a
        // request left from the old connection would fail the new one.
        reconnectRequested = 0;
        status = SetupAndRecover();
        if (status == TSK_OK) {
          quickAttemptsLeft_ = 0;
          NoteSetupDone();
          *err = 0;
          return true;
        }
        // A partly set-up connection is never reused; the next attempt begins again at step 0.
        CloseServerEndpoint();
      }
    }
    if (attempted) {
      if (!retry) {
        *err = KOLMWrapStatus(status);
        return false;
      }
      // Logs attempts 1, 11, 21 and so on, which keeps a long outage from filling the log.
      if (attempt % 10 == 1) {
        Log("PROXY: %s: attempt %u: failed: %s, retrying\n", name, attempt,
            TSK_ReturnStatusToString(status));
      }
    }
    PauseBeforeNextAttempt();
    // The pause may release the mutex, so both flags are read again before another attempt.
    if (connectEnabled == 0 || exitRequested != 0) {
      Log("PROXY: %s: failed to connect in %.1f sec: connectEnabled=%u numAttempts=%u\n", name,
          SecondsSince(start), connectEnabled == 0 ? 0u : 1u, attempt);
      if (exitRequested != 0) {
        *err = ENOLINK;
        return false;
      }
      return true;
    }
  }
}

// Zero restores the normal pause. The pause in PauseAfterUnansweredSetup does not follow this
// setting.
void KOLMProxyConn::SetAttemptPauseForTest(uint64_t us) {
  gAttemptPauseUs = us != 0 ? us : kAttemptPauseUs;
}

void KOLMProxyConn::PauseBeforeNextAttempt() {
  // The pause ends early when the directory names a new owner: its server
  // is starting, so the next attempts come quickly for a while.
  const uint32_t seen = ownerChanges_;
  const KOLMClock::time_point start = KOLMGetTimeSteady();
  const bool quick = quickAttemptsLeft_ > 0;
  if (quick) {
    // Each quick pause uses up one of the allowance; once it reaches zero the normal pause
    // returns.
    quickAttemptsLeft_--;
  }
  const uint64_t pauseUs = quick ? kQuickAttemptPauseUs : gAttemptPauseUs.load();
  // The condition is shared with other events, so a wakeup may have nothing to do with this pause.
  // The loop works out the time left and sleeps again.
  for (;;) {
    const uint64_t spentUs = static_cast<uint64_t>(SecondsSince(start) * 1e6);
    if (spentUs >= pauseUs || ownerChanges_ != seen || exitRequested != 0 || connectEnabled == 0) {
      break;
    }
    // Rounds up to whole milliseconds: 300 us left gives (300 + 999) / 1000 = 1. Rounding down
    // would give 0 and could spin until the pause ran out.
    cond.WaitForMSec(&mutex, static_cast<int>((pauseUs - spentUs + 999) / 1000));
  }
}

// Slows down reconnects to a server that accepts the set-up and then closes without answering the
// requests. Returns false when the series has lasted kConnectLimitSec: one begun 100 seconds ago
// costs a one-second sleep and returns true, while one begun 240 seconds ago ends the connection.
bool KOLMProxyConn::PauseAfterUnansweredSetup() {
  if (unansweredSetups_ == 0) {
    return true;
  }
  // Zero stands for no series under way; NoteSetupDone and HandleServerReply put it back.
  if (unansweredSince_ == 0) {
    unansweredSince_ = Now();  // the first close of the series
  }
  const double sec = static_cast<double>(Now() - unansweredSince_) / 1e9;
  if (sec >= kConnectLimitSec) {
    Warning("PROXY_ERROR: %s: server closed after %u set-ups in %.1f sec with no reply, "
            "closing.\n",
            name, unansweredSetups_, sec);
    return false;
  }
  // The mutex is dropped for the sleep, so the caller must expect connection state to have changed
  // on return.
  mutex.Unlock();
  KOLMFiber_Usleep(kAttemptPauseUs);
  mutex.Lock();
  return true;
}

// A finished set-up counts as unanswered only if requests remain on the send list. With none
// there, the server owes no reply and a later close says nothing about its health. The count goes
// back to zero at the first reply that HandleServerReply matches.
void KOLMProxyConn::NoteSetupDone() {
  // The server may have closed already, on a resent request.
  if (server.numSend == 0) {
    unansweredSetups_ = 0;
    unansweredSince_ = 0;
    return;
  }
  unansweredSetups_++;
}

// Looks up the owner afresh on every call, since ownership may have moved between attempts. The
// flag *decommissioned tells the caller to stop, while a plain error status leaves room for
// another attempt.
TSK_ReturnStatus KOLMProxyConn::DoConnect(bool* decommissioned) {
  server.fd = -1;
  *decommissioned = manager->WasObjDecommissioned(fidState.rootObj);
  if (*decommissioned) {
    Log("PROXY: %s: object was decommissioned.\n", name);
    return TSK_NOT_FOUND;
  }
  std::string address;
  TSK_ReturnStatus status = manager->FindOwnerAddress(fidState.rootObj, &address);
  if (status != TSK_OK) {
    return status;
  }
  // 45 characters is the longest text form of an IPv6 address.
  snprintf(server.peerAddr, sizeof server.peerAddr, "%.45s", address.c_str());
  const uint16_t port = manager->Params().port9pint;
  status = server.sock.Connect(mgrIndex, server.peerAddr, port, kConnectTimeoutMs);
  if (status != TSK_OK) {
    // Timeouts are left out because the caller already reports every tenth failed attempt.
    if (status != TSK_TIMEOUT) {
      Log("PROXY: %s: Failed to connect to %s:%d w/ %lu msec timeout: %s\n", name,
          server.peerAddr, port, static_cast<unsigned long>(kConnectTimeoutMs),
          TSK_ReturnStatusToString(status));
    }
    return status;
  }
  server.fd = server.sock.fd();
  serverIsRemote = IsLocalAddress(server.peerAddr) ? 0 : 1;
  plainRWRefusedOnce = 0;
  Log("PROXY: %s: %s server connection with %s:%u fd=%d\n", name,
      serverIsRemote != 0 ? "Remote" : "Local", server.peerAddr, port, server.fd);
  // Set-up replies are small; the negotiated msize raises the limit.
  server.sock.maxFrameSize = server.msize > KOLMProxyInitialMsize ? server.msize
                                                                   : KOLMProxyInitialMsize;
  // Reading starts last, once the descriptor, the local or remote verdict and the frame limit are
  // in place for the first reply.
  return StartServerReading();
}

// Runs the steps strictly in order and stops at the first failure, whose number appears in the log
// as the state. TLS comes before the version exchange, so that and all later steps travel
// encrypted where TLS applies. Recovery comes last, as it replays fids over the session the other
// steps establish.
TSK_ReturnStatus KOLMProxyConn::SetupAndRecover() {
  Log("PROXY: %s: clt: %s fd=%d -- svr: %s fd=%d\n", name, client.peerAddr, client.fd,
      server.peerAddr, server.fd);
  constexpr int kNumSteps = 6;
  for (int step = 0; step < kNumSteps; step++) {
    TSK_ReturnStatus status = TSK_OK;
    switch (step) {
      case 0:
        status = SetRootMCSUUID();
        break;
      case 1:
        status = DoTLSHandshake();
        break;
      case 2:
        status = SetVersion();
        break;
      case 3:
        status = SetClientUUID();
        break;
      case 4:
        status = SetVMContextID();
        break;
      default:
        status = RunRecovery();
        break;
    }
    if (status != TSK_OK) {
      Warning("PROXY: %s: client: %s fd=%d server: %s fd=%d -- state: %d FAILED: %s\n", name,
              client.peerAddr, client.fd, server.peerAddr, server.fd, step,
              TSK_ReturnStatusToString(status));
      return status;
    }
    // An RPC connection is complete after the version step: client UUID, VM context and recovery
    // are skipped.
    if (step == 2 && rpcConn != 0) {
      return TSK_OK;
    }
  }
  return TSK_OK;
}

// The first exchange on each new connection; it names the same root that DoConnect used to find
// the owner.
TSK_ReturnStatus KOLMProxyConn::SetRootMCSUUID() {
  auto frame = std::make_unique<KOLM9PFrame>();
  frame->InitForOp(TSETROOTMCSUUID);
  P9SetUUID(frame->desc.body.tsetrootmcsuuid.uuid, fidState.rootObj);
  return DoHandshake(std::move(frame), nullptr);
}

// Does nothing, and reports success, when the TLS setting does not cover this server or the socket
// is already encrypted. Otherwise a plain 9P exchange announces the switch, and the TLS handshake
// starts only after the server has agreed.
TSK_ReturnStatus KOLMProxyConn::DoTLSHandshake() {
  if (!(tlsOpt == KOLMEnableTLS_All || (tlsOpt == KOLMEnableTLS_Remote && serverIsRemote != 0))) {
    return TSK_OK;
  }
  if (server.sock.IsEncrypted(nullptr, nullptr)) {
    return TSK_OK;
  }
  // The proxy shows its certificate too: a remote server verifies it (the
  // host's own, elsewhere the pair the settings name).
  const int e = server.sock.LoadCertKeyPair();
  if (e != 0) {
    Warning("PROXY: %s: %s: LoadCertKeyPair failed: %s\n", name, "DoTLSHandshake",
            Err_Errno2String(e));
    // Every load failure reaches the caller as ENOKEY; the actual errno is in the log line alone.
    return KOLMWrapErrno(ENOKEY);
  }
  auto frame = std::make_unique<KOLM9PFrame>();
  frame->InitForOp(TTLSHANDSHAKE);
  TSK_ReturnStatus status = DoHandshake(std::move(frame), nullptr);
  if (status != TSK_OK) {
    Warning("PROXY: %s: %s: DoHandshake failed: %s\n", name, "DoTLSHandshake",
            TSK_ReturnStatusToString(status));
    return status;
  }
  // The reader stays off while the TLS records replace the plain stream.
  server.sock.PauseReading();
  status = server.sock.TLSConnect(std::chrono::milliseconds(15000), serverIsRemote != 0);
  // Reading resumes after a failed handshake too; the caller then closes the endpoint on the
  // returned status.
  server.sock.ResumeReading();
  if (status != TSK_OK) {
    Warning("PROXY: %s: TLS handshake with server %s failed: %s\n", name, server.peerAddr,
            TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus KOLMProxyConn::SetVersion() {
  auto frame = std::make_unique<KOLM9PFrame>();
  frame->InitForOp(TVERSION);
  // Repeats the version and msize held in fidState, so that a new server is asked for the same
  // terms as the one before.
  frame->desc.body.tversion.msize = fidState.versionMsize;
  snprintf(frame->desc.body.tversion.version, sizeof frame->desc.body.tversion.version, "%s",
           fidState.version);
  std::unique_ptr<KOLM9PFrame> reply;
  const TSK_ReturnStatus status = DoHandshake(std::move(frame), &reply);
  if (status != TSK_OK) {
    return status;
  }
  // The reply is read through the tversion member, which relies on RVERSION having the same body
  // layout.
  const P9CmdTVersion& got = reply->desc.body.tversion;
  server.msize = got.msize;
  // A small negotiated msize never lowers the limit below KOLMProxyInitialMsize. DoConnect applies
  // the same rule with the saved msize on the next connection.
  server.sock.maxFrameSize = got.msize > KOLMProxyInitialMsize ? got.msize : KOLMProxyInitialMsize;
  // Different terms are only logged; the set-up goes on with the server's msize.
  if (got.msize != fidState.versionMsize ||
      strncmp(got.version, fidState.version, sizeof got.version) != 0) {
    Log("PROXY: %s: RVERSION '%s' msize=%u vs %u\n", name, got.version, got.msize,
        fidState.versionMsize);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMProxyConn::SetClientUUID() {
  auto frame = std::make_unique<KOLM9PFrame>();
  frame->InitForOp(TSETCLIENTUUID);
  P9SetUUID(frame->desc.body.tsetclientuuid.clientUUID, clientUuid);
  return DoHandshake(std::move(frame), nullptr);
}

TSK_ReturnStatus KOLMProxyConn::SetVMContextID() {
  // The context id means something only to a server on this host, so a remote server or an id of
  // zero counts as done.
  if (serverIsRemote != 0 || vmContextId == 0) {
    return TSK_OK;
  }
  auto frame = std::make_unique<KOLM9PFrame>();
  frame->InitForOp(TSETVMCONTEXTID);
  frame->desc.body.tsetvmcontextid.wexad = vmContextId;
  std::unique_ptr<KOLM9PFrame> reply;
  const TSK_ReturnStatus status = DoHandshake(std::move(frame), &reply);
  if (status != TSK_OK) {
    return status;
  }
  // The returned handle is used only when this process is a daemon acting as both server and
  // proxy, and only for the XRS dialect. In other cases the exchange itself is all that is needed.
  if (manager->IsDaemon() && manager->ServerRole() && manager->ProxyRole() &&
      dialect == KOLMProxyDialect_XRS) {
    // The server-side connection in this process; every set-up names the
    // current one, which the running poll fiber picks up.
    serverConnHandle = reply->desc.body.rsetvmcontextid.handle;
    KOLMProxyShmOps* ops = KOLMProxyShm_Ops();
    if (ops != nullptr) {
      ops->RecordProxyConn(serverConnHandle, this);
    }
    StartPollFiber();
  }
  return TSK_OK;
}

// Restores fids before the pending requests are sent, because those requests name fids that a new
// server does not know yet. With no fids it still runs, without the log lines, since requests may
// be pending.
TSK_ReturnStatus KOLMProxyConn::RunRecovery() {
  const size_t nfids = fidState.fidDescMap.size();
  const KOLMClock::time_point start = KOLMGetTimeSteady();
  if (nfids != 0) {
    Warning("PROXY: %s: Running recovery (nfids: %zu).\n", name, nfids);
  }
  TSK_ReturnStatus status = RecoverAllFids();
  if (status != TSK_OK) {
    Warning("PROXY: %s: Fid recovery failed: %s\n", name, TSK_ReturnStatusToString(status));
    return status;
  }
  status = SendServerFrames(true);
  if (status != TSK_OK) {
    Warning("PROXY: %s: Pending send failed: %s\n", name, TSK_ReturnStatusToString(status));
    return status;
  }
  if (nfids != 0) {
    Warning("PROXY: %s: Recovery completed (%.3f sec)\n", name, SecondsSince(start));
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMProxyConn::RecoverAllFids() {
  TSK_ReturnStatus status = RecoverAttachFids();
  if (status == TSK_OK) {
    status = RecoverWalkableFids();
  }
  return status;
}

// Any failure here ends the whole recovery, unlike a walked fid whose file is gone, which is
// merely marked invalid. The xattr step follows the attach because it works on the fid the attach
// has just restored.
TSK_ReturnStatus KOLMProxyConn::RecoverAttachFids() {
  for (auto& [fid, d] : fidState.fidDescMap) {
    if (d->isAttach == 0) {
      continue;
    }
    TSK_ReturnStatus status = RecoverAttachFid(d.get());
    if (status == TSK_OK && (d->isXAttrWalk != 0 || d->isXAttrCreate != 0)) {
      status = RecoverXAttrFid(d.get());
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

// Starts at kNoFid - 1 and steps down past fids the client holds: if that one is taken, the answer
// is kNoFid - 2. The result must be used before the client can add fids, as nothing reserves it.
uint32_t KOLMProxyConn::UnusedFid() const {
  // Fids count down from just below NOFID; the shadow holds few.
  uint32_t fid = KOLM9PUtil::kNoFid - 1;
  while (fidState.fidDescMap.count(fid) != 0) {
    fid--;
  }
  return fid;
}

// Rebuilds each walked fid from its global id, using one temporary attach as the starting point
// for all the walks. That attach is clunked at the end whether or not the walks succeeded.
TSK_ReturnStatus KOLMProxyConn::RecoverWalkableFids() {
  bool any = false;
  const KOLMFidRecoveryDesc* attach = nullptr;
  for (auto& [fid, d] : fidState.fidDescMap) {
    any = any || d->isWalk != 0;
    if (attach == nullptr && d->isAttach != 0 && d->attachReq != nullptr) {
      attach = d.get();
    }
  }
  // Without walked fids the temporary attach would serve no purpose, so it is not made.
  if (!any) {
    return TSK_OK;
  }
  // The "globalid" directory is found only in the management root: walk from
  // an attach of the management volume, under the client's user.
  recoveryFid = UnusedFid();
  {
    KOLM9PUtil::FramePtr frame = KOLM9PUtil::GenerateTAttach(ZARNUUID{}, recoveryFid, true);
    if (frame == nullptr) {
      return TSK_FAILURE;
    }
    // If no attach request was saved, the generated frame keeps its own user fields.
    if (attach != nullptr) {
      P9CmdTAttach& a = frame->desc.body.tattach;
      memcpy(a.uname, attach->attachReq->uname, sizeof a.uname);
      a.n_uname = attach->attachReq->n_uname;
    }
    const TSK_ReturnStatus status = DoHandshake(std::move(frame), nullptr);
    if (status != TSK_OK) {
      recoveryFid = KOLM9PUtil::kNoFid;
      return status;
    }
  }
  const bool quiet = fidState.fidDescMap.size() > kQuietRecoveryFids;
  TSK_ReturnStatus status = TSK_OK;
  for (auto& [fid, d] : fidState.fidDescMap) {
    if (d->isWalk == 0) {
      continue;
    }
    bool ok = false;
    status = RecoverWalkableFid(d.get(), quiet, &ok);
    // Leaves the loop rather than the method, so that the temporary fid is still clunked below.
    if (status != TSK_OK) {
      break;
    }
    // A fid that came back as not ok has no file behind it to open an attribute on; the loop goes
    // on to the next fid.
    if (ok && (d->isXAttrWalk != 0 || d->isXAttrCreate != 0)) {
      status = RecoverXAttrFid(d.get());
      if (status != TSK_OK) {
        break;
      }
    }
  }
  // Copied first because the member is reset before the clunk, which waits for a reply.
  const uint32_t mgmt = recoveryFid;
  recoveryFid = KOLM9PUtil::kNoFid;
  // A failed clunk is only logged: the result returned is that of the fids.
  const TSK_ReturnStatus clunk = SendTClunk(mgmt);
  if (clunk != TSK_OK) {
    Warning("PROXY: %s: Failed to clunk fid=%d: %s\n", name, static_cast<int>(mgmt),
            TSK_ReturnStatusToString(clunk));
  }
  return status;
}

// Replays the saved TATTACH as a whole. Without a saved request the fid cannot be rebuilt, which
// fails the recovery.
TSK_ReturnStatus KOLMProxyConn::RecoverAttachFid(KOLMFidRecoveryDesc* d) {
  if (d->attachReq == nullptr) {
    d->isValid = 0;
    return TSK_FAILURE;
  }
  const P9CmdTAttach& saved = *d->attachReq;
  Log("PROXY: %s: Recovering fid %-3d tattach '%s' uid=0x%x\n", name, static_cast<int>(d->fid),
      saved.aname, saved.n_uname);
  auto frame = std::make_unique<KOLM9PFrame>();
  frame->InitForOp(TATTACH);
  frame->desc.body.tattach = saved;
  const TSK_ReturnStatus status = DoHandshake(std::move(frame), nullptr);
  d->isValid = status == TSK_OK ? 1 : 0;
  return status;
}

// Walks two names, "globalid" and the id's text, into the client's own fid number, so the client
// notices no change. Two qids in the reply mean success. A shorter walk or ENOENT sets *ok to
// false but returns TSK_OK, which costs the client this fid alone. Any other answer returns an
// error and stops the recovery.
TSK_ReturnStatus KOLMProxyConn::RecoverWalkableFid(KOLMFidRecoveryDesc* d, bool quiet, bool* ok) {
  const std::string gid = d->globalId.ToString();
  if (!quiet) {
    Log("PROXY: %s: Recovering fid %-3d (%u) %s\n", name, static_cast<int>(d->fid), d->attachFid,
        gid.c_str());
  }
  auto frame = std::make_unique<KOLM9PFrame>();
  frame->InitForOp(TWALKX);
  P9CmdTWalk& w = *frame->desc.body.twalk;
  // Falls back to the fid's own attach when no temporary attach is open.
  w.fid = recoveryFid != KOLM9PUtil::kNoFid ? recoveryFid : d->attachFid;
  w.newfid = d->fid;
  w.nwname = 2;
  snprintf(w.wnames[0], sizeof w.wnames[0], "%s", "globalid");
  snprintf(w.wnames[1], sizeof w.wnames[1], "%.255s", gid.c_str());
  std::unique_ptr<KOLM9PFrame> reply;
  const TSK_ReturnStatus status = DoHandshake(std::move(frame), &reply);
  // DoHandshake returns a failure for an RLERROR as well but still hands over the reply, so the
  // reply rather than the status decides the outcome from here.
  auto failed = [&] {
    Warning("PROXY: %s: Recovery of fid %3d (%s) failed.\n", name, static_cast<int>(d->fid),
            gid.c_str());
  };
  // No reply at all means the exchange itself broke down, so the status goes back and the attempt
  // fails.
  if (reply == nullptr) {
    *ok = true;
    d->isValid = status == TSK_OK ? 1 : 0;
    if (status != TSK_OK) {
      failed();
    }
    return status;
  }
  if (reply->desc.type == RWALKX && reply->desc.body.rwalkx.nwqid == 2) {
    d->isValid = 1;
    *ok = true;
    return TSK_OK;
  }
  if (reply->desc.type == RWALKX) {
    Warning("PROXY: %s: Failed to recover fid %d (%s) -- clunking\n", name,
            static_cast<int>(d->fid), gid.c_str());
    const TSK_ReturnStatus clunk = SendTClunk(d->fid);
    if (clunk != TSK_OK) {
      Warning("PROXY: %s: Failed to clunk fid=%d: %s\n", name, static_cast<int>(d->fid),
              TSK_ReturnStatusToString(clunk));
    }
    d->isValid = 0;
    *ok = false;
    failed();
    return TSK_OK;
  }
  // The object no longer exists on the server, which is an answer and not a fault of the
  // connection.
  if (reply->desc.type == RLERROR && reply->desc.body.rlerror.ecode == ENOENT) {
    d->isValid = 0;
    *ok = false;
    failed();
    return TSK_OK;
  }
  d->isValid = 0;
  *ok = true;
  failed();
  return TSK_FAILURE;
}

// Turns a fid that was just restored as a plain one back into an attribute fid. If both marks are
// set, the xattrwalk is the one replayed.
TSK_ReturnStatus KOLMProxyConn::RecoverXAttrFid(KOLMFidRecoveryDesc* d) {
  const bool walk = d->isXAttrWalk != 0;
  // The name serves the log line alone; a missing request is shown as an empty name here and fails
  // the recovery below.
  const char* attr = walk ? (d->xattrWalkReq != nullptr ? d->xattrWalkReq->name : "")
                          : (d->xattrCreateReq != nullptr ? d->xattrCreateReq->name : "");
  Log("PROXY: %s: Recovering xattr desc %-3d: %s: '%s'\n", name, static_cast<int>(d->fid),
      walk ? "xattrwalk" : "xattrcreate", attr);
  auto frame = std::make_unique<KOLM9PFrame>();
  TSK_ReturnStatus status;
  if (walk) {
    if (d->xattrWalkReq == nullptr) {
      d->isValid = 0;
      return TSK_FAILURE;
    }
    frame->InitForOp(TXATTRWALK);
    frame->desc.body.txattrwalk = *d->xattrWalkReq;
    // Source and target are the same fid: the attach or walk step has already bound it to the
    // file, and this request converts it in place. The saved source fid may no longer exist.
    frame->desc.body.txattrwalk.fid = d->fid;
    frame->desc.body.txattrwalk.newfid = d->fid;
    status = DoHandshake(std::move(frame), nullptr);
  } else {
    if (d->xattrCreateReq == nullptr) {
      d->isValid = 0;
      return TSK_FAILURE;
    }
    frame->InitForOp(TXATTRCREATE);
    frame->desc.body.txattrcreate = *d->xattrCreateReq;
    if (d->xattrCreateReq->flags != 0) {
      Warning("PROXY: %s: fid=%d txattrcreate w/ flags=0x%x\n", name, static_cast<int>(d->fid),
              d->xattrCreateReq->flags);
    }
    // Clears bit 0 and keeps the others: flags of 3 go out as 2, and flags of 1 as 0.
    frame->desc.body.txattrcreate.flags &= ~1u;
    // The server keeps a replay record under this tag: a fresh one, claimed
    // like any answered mutating request.
    const uint16_t tag = serverState.AllocTag();
    if (tag == P9_NOTAG) {
      d->isValid = 0;
      return TSK_FAILURE;
    }
    // DoHandshake replaces only P9_NOTAG, so this tag reaches the server unchanged.
    frame->desc.tag = tag;
    status = DoHandshake(std::move(frame), nullptr);
    // May queue a TCLAIMTAGS if this tag fills the batch.
    CompleteFrameTag(tag, TXATTRCREATE);
  }
  d->isValid = status == TSK_OK ? 1 : 0;
  return status;
}

TSK_ReturnStatus KOLMProxyConn::SendTClunk(uint32_t fid) {
  Log("PROXY: %s: tclunk fid=%d\n", name, static_cast<int>(fid));
  // P9_NOTAG makes DoHandshake put in the reserved set-up tag.
  return DoHandshake(KOLM9PUtil::GenerateTClunk(P9_NOTAG, fid), nullptr);
}

// Sends one request and waits for its answer, so at most one exchange is under way and the tag map
// is not involved. The caller holds the mutex, which the wait uses. When reply is given, it is
// filled for any decoded answer, including an RLERROR or an unexpected type that returns
// TSK_FAILURE; it stays empty if the exchange broke down earlier. Callers use this to tell a
// refusal from a lost connection.
TSK_ReturnStatus KOLMProxyConn::DoHandshake(std::unique_ptr<KOLM9PFrame> frame,
                                            std::unique_ptr<KOLM9PFrame>* reply) {
  if (exitRequested != 0) {
    return TSK_HOST_DOWN;
  }
  if (frame == nullptr) {
    return TSK_BAD_PARAM;
  }
  const uint8_t type = frame->desc.type;
  // HandleServerReply discards replies under this reserved tag, so one that arrives after a
  // timeout does no harm to the client's requests.
  if (frame->desc.tag == P9_NOTAG) {
    frame->desc.tag = KOLMProxySetupTag;
  }
  const uint64_t size = P9Cmd_SerializeSize(&frame->desc);
  // A frame whose buffer cannot hold the serialized form is rebuilt in a larger one.
  if (frame->capacity < size) {
    auto fresh = std::make_unique<KOLM9PFrame>();
    fresh->Alloc(static_cast<unsigned>(size));
    fresh->InitForOp(type);
    const uint64_t bodySize = P9Cmd_GetDescAllocSize(type);
    if (bodySize != 0) {
      // Some types keep their body in a separate allocation. Its contents are copied, because
      // copying the pointer would leave two frames sharing one body.
      memcpy(fresh->desc.bodyAlloc, frame->desc.bodyAlloc, bodySize);
    } else {
      fresh->desc.body = frame->desc.body;
    }
    fresh->desc.tag = frame->desc.tag;
    frame = std::move(fresh);
  }
  TSK_ReturnStatus status = frame->Serialize(nullptr);
  if (status != TSK_OK) {
    return status;
  }
  status = SendServerFrameSync(frame.get());
  if (status != TSK_OK) {
    Warning("PROXY: %s: Failed to sync send frame: %s\n", name, TSK_ReturnStatusToString(status));
    return status;
  }
  frame.reset();
  std::unique_ptr<KOLM9PFrame> got;
  status = WaitForServerFrame(type, &got);
  if (status != TSK_OK) {
    return status;
  }
  status = got->Deserialize();
  if (status != TSK_OK) {
    return status;
  }
  const uint8_t replyType = got->desc.type;
  // In 9P a reply's type is its request's type plus one: TVERSION is 100 and RVERSION 101.
  if (replyType == type + 1) {
    status = TSK_OK;
  } else if (replyType == RLERROR) {
    const uint32_t e = got->desc.body.rlerror.ecode;
    Warning("PROXY: %s: sent %s and got RLERROR %u: %s\n", name, P9Cmd_TypeName(type), e,
            Err_Errno2String(static_cast<int>(e)));
    status = TSK_FAILURE;
  } else {
    Warning("PROXY: %s: sent %s and got %s\n", name, P9Cmd_TypeName(type),
            P9Cmd_TypeName(replyType));
    status = TSK_FAILURE;
  }
  if (reply != nullptr) {
    *reply = std::move(got);
  }
  return status;
}

// Takes the first received frame without looking at its type, which DoHandshake checks. The
// argument type serves the log lines only. On success the caller owns the frame.
TSK_ReturnStatus KOLMProxyConn::WaitForServerFrame(uint8_t type,
                                                   std::unique_ptr<KOLM9PFrame>* out) {
  const KOLMClock::time_point start = KOLMGetTimeSteady();
  // The list is tested before the flags, so a reply that has already arrived is used even if the
  // connection closed right after it.
  while (server.recvList.empty()) {
    if (exitRequested != 0 || reconnectRequested != 0) {
      Log("PROXY: %s: sent %s: server conn got closed\n", name, P9Cmd_TypeName(type));
      return TSK_FAILURE;
    }
    const double sec = SecondsSince(start);
    if (sec > kConnectLimitSec) {
      Warning("PROXY_ERROR: %s: sent %s: no reply in %.1f sec\n", name, P9Cmd_TypeName(type), sec);
      return TSK_TIMEOUT;
    }
    // Releases the mutex while asleep, so that the reader can add the reply. As each sleep lasts
    // up to five seconds, the timeout may be noticed about that much after the limit.
    cond.WaitForMSec(&mutex, kWaitSliceMs);
  }
  KOLM9PFrame& f = server.recvList.front();
  // Unlinked before ownership passes to the caller, who may free it at any time.
  server.recvList.pop_front();
  server.numRecv--;
  out->reset(&f);
  return TSK_OK;
}
