// KOLMProxyConn's client-request path: the requests answered before the
// attach, the attach that connects, the rewrites and re-tagging of every
// request for the server, and the queue they wait in until answered.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kolm/p9/p9_aname.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame_builders.h"
#include "kolm/p9/wire/p9_log.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/proxy.h"
#include "kolm/proxy/proxy_conn.h"
#include "kolm/proxy/proxy_host.h"
#include "kolm/volume/vol_locator.h"

namespace {

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A volume's reserved directory of unlinked trees.
constexpr uint64_t kUnlinkedDirObjId = 4;

// An attach name that names a store: the locator's separators.
bool NamesStore(const char* aname) {
  const size_t n = P9Strlen(aname, P9_NAME_SIZE);
  return memchr(aname, ':', n) != nullptr || memchr(aname, '~', n) != nullptr;
}

uint32_t DialectOf(const char* version) {
  static const char* const kNames[] = {"9P2000.L", "9P2000.X", "9P2000.XR", "9P2000.XRS"};
  for (uint32_t i = 0; i < 4; i++) {
    if (strncmp(version, kNames[i], P9_VERSION_SIZE) == 0) {
      return i;
    }
  }
  return KOLMProxyDialect_None;
}

// A reply without a body.
std::unique_ptr<KOLM9PFrame> HeaderOnlyReply(uint8_t type, uint16_t tag) {
  auto f = std::make_unique<KOLM9PFrame>();
  f->Alloc(P9_HEADER_SIZE);
  f->InitForOp(type);
  f->desc.tag = tag;
  if (f->Serialize(nullptr) != TSK_OK) {
    return nullptr;
  }
  return f;
}

void PutTag(KOLM9PFrame* f, uint16_t tag) {
  PutLE16(f->buf + P9_TAG_OFFSET, tag);
  f->desc.tag = tag;
}

}  // namespace

bool KOLMProxyConn::CanProcessClientFrames() {
  return !client.recvList.empty() && server.numSend < maxFramesInFlight &&
         serverState.numFreeTags > 0;
}

void KOLMProxyConn::ProcessClientFramesReceived() {
  while (exitRequested == 0 && CanProcessClientFrames()) {
    KOLM9PFrame& f = client.recvList.front();
    client.recvList.pop_front();
    client.numRecv--;
    const TSK_ReturnStatus status = HandleClientRequest(std::unique_ptr<KOLM9PFrame>(&f));
    if (status != TSK_OK) {
      RequestExitLocked(status);
    }
  }
}

void KOLMProxyConn::QueueClientFrame(std::unique_ptr<KOLM9PFrame> reply, uint8_t requestType) {
  if (reply == nullptr) {
    return;
  }
  reply->proxyFlags[kProxyFlagReqType] = requestType;
  client.sendList.push_back(*reply.release());
  client.numSend++;
}

void KOLMProxyConn::ReplyClientError(uint16_t tag, uint8_t requestType, int err) {
  QueueClientFrame(KOLM9PUtil::GenerateRLError(tag, static_cast<uint32_t>(err)), requestType);
}

TSK_ReturnStatus KOLMProxyConn::HandleVersion(KOLM9PFrame* frame) {
  const uint16_t tag = frame->desc.tag;
  const P9CmdTVersion& asked = frame->desc.body.tversion;
  if (asked.msize < KOLMProxyMinMsize) {
    ReplyClientError(tag, TVERSION, EINVAL);
    return TSK_OK;
  }
  const uint32_t msize = asked.msize < KOLMProxyMaxMsize ? asked.msize : KOLMProxyMaxMsize;
  fidState.versionMsize = msize;
  memcpy(fidState.version, asked.version, sizeof fidState.version);
  fidState.version[sizeof fidState.version - 1] = '\0';
  dialect = DialectOf(asked.version);
  if (dialect == KOLMProxyDialect_None) {
    Warning("PROXY: %s: unknown 9p protocol '%s'.\n", name, fidState.version);
    ReplyClientError(tag, TVERSION, EPROTONOSUPPORT);
    return TSK_OK;
  }
  client.msize = msize;
  client.sock.maxFrameSize = msize;
  QueueClientFrame(KOLM9PUtil::GenerateRVersion(asked, tag), TVERSION);
  return TSK_OK;
}

TSK_ReturnStatus KOLMProxyConn::HandleFirstAttach(KOLM9PFrame* frame) {
  const uint16_t tag = frame->desc.tag;
  const char* aname = frame->desc.body.tattach.aname;
  if (dialect == KOLMProxyDialect_XRS && !HasShmRing()) {
    // Nothing to poll: the client maps its ring first.
    Warning("PROXY: %s: attach of a 9P2000.XRS client without a shared memory ring\n", name);
    ReplyClientError(tag, TATTACH, EINVAL);
    return TSK_BAD_PARAM;
  }
  KOLMVolLocator locator;
  if (NamesStore(aname)) {
    const TSK_ReturnStatus status = KOLM9PUtil::ParseAname(*frame, &locator);
    if (status != TSK_OK) {
      Warning("PROXY: %s: Failed to parse aname '%.255s': %s\n", name, aname,
              TSK_ReturnStatusToString(status));
      ReplyClientError(tag, TATTACH, EINVAL);
      return TSK_BAD_PARAM;
    }
  }
  SetNameForRoot(locator.rootUUID, false);
  attached = 1;
  fidState.rootObj = locator.rootUUID;
  Log("PROXY: %s: attach from %s fd=%d\n", name, client.peerAddr, client.fd);
  if (!fidState.rootObj.IsNone()) {
    const TSK_ReturnStatus status = manager->FindObjectOwner(fidState.rootObj, &owner);
    if (status != TSK_OK) {
      Log("PROXY: %s: Failed to find owner: %s\n", name, TSK_ReturnStatusToString(status));
    }
  }
  reconnectRequested = 1;
  int err = -1;
  if (!CheckConnectAndRecover(true, true, &err)) {
    if (err > 0) {
      Warning("PROXY: %s: client %s fd=%d: attach failed with: %s\n", name, client.peerAddr,
              client.fd, Err_Errno2String(err));
      // Written before the connection ends, which would cut a queued write.
      KOLM9PUtil::FramePtr reply = KOLM9PUtil::GenerateRLError(tag, static_cast<uint32_t>(err));
      if (reply != nullptr) {
        client.sock.WriteFrameSync(reply.get());
      }
      if (numOutstanding > 0) {
        numOutstanding--;
      }
    }
    return TSK_FAILURE;
  }
  if (locator.rootUUID.IsNone() && !fidState.rootObj.IsNone()) {
    SetNameForRoot(fidState.rootObj, false);
  }
  if (serverIsRemote != 0 && dialect == KOLMProxyDialect_XRS) {
    MarkShmRingRemote();
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMProxyConn::HandleClientRequest(std::unique_ptr<KOLM9PFrame> frame) {
  const uint8_t type = frame->len > P9_TYPE_OFFSET ? frame->buf[P9_TYPE_OFFSET] : 0;
  const uint16_t tag = frame->len >= P9_HEADER_SIZE ? frame->Tag() : P9_NOTAG;
  if (type == TAUTH) {
    // No authentication: stock clients go on without it after ENOENT.
    ReplyClientError(tag, type, ENOENT);
    return TSK_OK;
  }
  if (frame->len < P9_HEADER_SIZE) {
    ReplyClientError(tag, type, EINVAL);
    return TSK_OK;
  }
  if (frame->Deserialize() != TSK_OK) {
    // A name over 255 bytes is ENAMETOOLONG, as the *at(2) calls answer.
    ReplyClientError(tag, type, static_cast<int>(frame->RefusalErrno()));
    return TSK_OK;
  }
  stats.UpdateOnRcv(&frame->desc);
  if (attached == 0) {
    switch (type) {
      case TVERSION:
        return HandleVersion(frame.get());
      case TATTACH: {
        const TSK_ReturnStatus status = HandleFirstAttach(frame.get());
        if (status == TSK_BAD_PARAM) {
          return TSK_OK;
        }
        if (status != TSK_OK) {
          return status;
        }
        break;
      }
      case TSHMMAP:
        return HandleSharedMemoryMapRequest(std::move(frame));
      case TSHMUNMAP:
        return HandleSharedMemoryUnmapRequest(std::move(frame));
      default:
        Warning("PROXY: %s: %s: Got unexpected cmd %s w/ tag 0x%x\n", name, client.peerAddr,
                P9Cmd_TypeName(type), tag);
        ReplyClientError(tag, type, EINVAL);
        return TSK_OK;
    }
  } else {
    switch (type) {
      case TVERSION:
      case TSETROOTMCSUUID:
      case TTLSHANDSHAKE:
      case TSETCLIENTUUID:
      case TSETVMCONTEXTID:
      case TSHMMAP:
      case TSHMUNMAP:
        ReplyClientError(tag, type, EINVAL);
        return TSK_OK;
      case TCLAIMTAGS:
        // Server tags are the proxy's to claim.
        QueueClientFrame(HeaderOnlyReply(RCLAIMTAGS, tag), type);
        return TSK_OK;
      default:
        break;
    }
  }
  if (dialect >= KOLMProxyDialect_X && dialect <= KOLMProxyDialect_XRS &&
      CheckZeroCopyRequests(tag, type) != TSK_OK) {
    return TSK_OK;
  }
  return HandleClientFrame(std::move(frame));
}

TSK_ReturnStatus KOLMProxyConn::CheckZeroCopyRequests(uint16_t tag, uint8_t type) {
  if (serverIsRemote != 0 && (type == TREADX || type == TWRITEX)) {
    Log("PROXY: %s: Failing zero copy request: remote server\n", name);
    ReplyClientError(tag, type, ENXIO);
    return TSK_FAILURE;
  }
  if (serverIsRemote == 0 && (type == TREAD || type == TWRITE) && plainRWRefusedOnce == 0) {
    Log("PROXY: %s: Failing non zero copy request once: local server\n", name);
    ReplyClientError(tag, type, ENXIO);
    plainRWRefusedOnce = 1;
    return TSK_FAILURE;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMProxyConn::HandleClientFrame(std::unique_ptr<KOLM9PFrame> frame) {
  const uint8_t type = frame->desc.type;
  const uint16_t clientTag = frame->desc.tag;
  switch (type) {
    case TATTACH: {
      KOLM9PUtil::FramePtr out;
      if (NamesStore(frame->desc.body.tattach.aname)) {
        if (KOLM9PUtil::GenerateTAttachFrame(fidState.rootObj, *frame, &out) != TSK_OK) {
          ReplyClientError(clientTag, type, EINVAL);
          return TSK_OK;
        }
      } else {
        // No store named: the default volume of the store connected to.
        KOLMVolLocator locator;
        locator.isDefault = true;
        const std::string aname = locator.SerializeToAname();
        out = std::make_unique<KOLM9PFrame>();
        out->InitForOp(TATTACH);
        out->desc.body.tattach = frame->desc.body.tattach;
        P9CmdTAttach& a = out->desc.body.tattach;
        memset(a.aname, 0, sizeof a.aname);
        memcpy(a.aname, aname.data(), std::min(aname.size(), P9_NAME_SIZE - 1));
        out->desc.tag = clientTag;
        out->Alloc(static_cast<unsigned>(P9Cmd_SerializeSize(&out->desc)));
        const TSK_ReturnStatus status = out->Serialize(nullptr);
        if (status != TSK_OK) {
          return status;
        }
      }
      out->rcvTime = Now();
      EnqueueServerFrame(clientTag, std::move(out));
      return TSK_OK;
    }
    case TFLUSH: {
      const uint16_t oldtag = frame->desc.body.tflush.oldtag;
      uint16_t serverTag = P9_NOTAG;
      uint8_t flushedType = 0;
      // NOTAG is the proxy's own TCLAIMTAGS: never the client's to cancel.
      if (oldtag == P9_NOTAG ||
          !serverState.T2FMapLookupServerTag(oldtag, &serverTag, &flushedType)) {
        Log("PROXY: %s: %s: tflush w/ tag 0x%x: client tag 0x%x not found: sending rflush\n", name,
            client.peerAddr, clientTag, oldtag);
        QueueClientFrame(KOLM9PUtil::GenerateRFlush(clientTag), TFLUSH);
        return TSK_OK;
      }
      Log("PROXY: %s: %s: tflush w/ tag 0x%x: stopping %s clientTag: 0x%x serverTag: 0x%x\n", name,
          client.peerAddr, clientTag, P9Cmd_TypeName(flushedType), oldtag, serverTag);
      KOLM9PUtil::FramePtr out = KOLM9PUtil::GenerateTFlush(clientTag, serverTag);
      out->rcvTime = Now();
      EnqueueServerFrame(clientTag, std::move(out));
      return TSK_OK;
    }
    case TWALK:
      frame->proxyFlags[kProxyFlagClientType] = TWALK;
      frame->buf[P9_TYPE_OFFSET] = TWALKX;
      break;
    case TLCREATE:
      frame->proxyFlags[kProxyFlagClientType] = TLCREATE;
      frame->buf[P9_TYPE_OFFSET] = TLCREATEX;
      break;
    case TUNLINKAT:
      if (proxy != nullptr) {
        proxy->numUnlinks.fetch_add(1);
      }
      break;
    case TRENAMEAT: {
      const KOLMFidRecoveryDesc* d = fidState.LookupFidDesc(frame->desc.body.trenameat.newdirfid);
      if (d != nullptr && d->isWalk != 0 && d->globalId.objId == kUnlinkedDirObjId &&
          proxy != nullptr) {
        proxy->numTreeDeletes.fetch_add(1);
      }
      break;
    }
    default:
      break;
  }
  frame->decoded = false;
  frame->rcvTime = Now();
  if (frame->Deserialize() != TSK_OK) {
    ReplyClientError(clientTag, type, static_cast<int>(frame->RefusalErrno()));
    return TSK_OK;
  }
  EnqueueServerFrame(clientTag, std::move(frame));
  return TSK_OK;
}

void KOLMProxyConn::EnqueueServerFrame(uint16_t clientTag, std::unique_ptr<KOLM9PFrame> frame) {
  const uint16_t tag = serverState.AllocTag();
  if (tag == P9_NOTAG) {
    // The callers check for a free tag first.
    Warning("PROXY: %s: no free server tag for %s\n", name, frame->TypeName());
    if (clientTag != P9_NOTAG) {
      ReplyClientError(clientTag, frame->desc.type, EAGAIN);
    }
    return;
  }
  PutTag(frame.get(), tag);
  serverState.T2FMapInsert(tag, clientTag, sendSeq, frame.get());
  sendSeq++;
  frame->proxyFlags[kProxyFlagSent] = 0;
  server.sendList.push_back(*frame.release());
  server.numSend++;
}

TSK_ReturnStatus KOLMProxyConn::SendServerFrames(bool resend) {
  if (!resend && (server.fd < 0 || reconnectRequested != 0)) {
    // Sent by the resend pass of the next connect.
    return TSK_OK;
  }
  for (KOLM9PFrame& f : server.sendList) {
    if (exitRequested != 0) {
      break;
    }
    if (!resend && f.proxyFlags[kProxyFlagSent] != 0) {
      continue;
    }
    if (resend) {
      Warning("PROXY: %s: Resending %-10s w/ tag %#-6x (before: %u)\n", name, f.TypeName(),
              f.Tag(), f.proxyFlags[kProxyFlagSent]);
      if (f.decoded) {
        P9Cmd_Log(&f.desc, "RESEND: ");
      }
      f.proxyFlags[kProxyFlagSent] = 0;
    }
    int err = 0;
    if (fidState.ValidateServerFrame(f, &err)) {
      if (resend) {
        const TSK_ReturnStatus status = SendServerFrameSync(&f);
        if (status != TSK_OK) {
          return status;
        }
      } else {
        SendServerFrame(&f);
      }
      continue;
    }
    f.proxyFlags[kProxyFlagSent] = 1;
    if (f.buf[P9_TYPE_OFFSET] == TCLUNK && err == 0) {
      FakeServerRClunk(f.Tag());
    } else {
      FakeServerRLError(f.Tag(), err);
    }
  }
  return TSK_OK;
}

void KOLMProxyConn::SendServerFrame(KOLM9PFrame* frame) {
  frame->proxyFlags[kProxyFlagSent] = 1;
  server.sock.WriteFrame(frame, [n = std::string(name),
                                 type = std::string(frame->TypeName())](TSK_ReturnStatus status) {
    if (status != TSK_OK) {
      Warning("PROXY: %s: Failed to send %s to server: %s\n", n.c_str(), type.c_str(),
              TSK_ReturnStatusToString(status));
    }
  });
}

TSK_ReturnStatus KOLMProxyConn::SendServerFrameSync(KOLM9PFrame* frame) {
  const TSK_ReturnStatus status = server.sock.WriteFrameSync(frame);
  frame->proxyFlags[kProxyFlagSent] = status == TSK_OK ? 1 : 0;
  return status;
}

void KOLMProxyConn::FakeServerRLError(uint16_t serverTag, int err) {
  KOLM9PUtil::FramePtr f = KOLM9PUtil::GenerateRLError(serverTag, static_cast<uint32_t>(err));
  server.recvList.push_back(*f.release());
  server.numRecv++;
}

void KOLMProxyConn::FakeServerRClunk(uint16_t serverTag) {
  KOLM9PUtil::FramePtr f = KOLM9PUtil::GenerateRClunk(serverTag);
  server.recvList.push_back(*f.release());
  server.numRecv++;
}
