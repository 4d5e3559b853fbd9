/*
 * Keeps a shadow of the fids a 9P server holds for a client, and the tags of the requests in
 * flight to it. ValidateServerFrame checks a request's fids against fidDescMap; UpdateOnRecv takes
 * a request with its reply and lets the handler for its type add, change or remove descriptors.
 * Descriptors keep copies of the requests that made them, which is what recovery replays.
 * KOLM9PServerState stands apart from this: a bitmap says which server tags are taken, and t2fMap
 * leads from a server tag back to the client's tag, sequence number and frame. No method here
 * takes a lock, so callers have to serialise access.
 */
#include "kolm/proxy/p9_state.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame_builders.h"
#include "kolm/p9/wire/p9_log.h"
#include "kolm/platform/log.h"

namespace {

// The decoded form of a frame: its own when it has one, else a decoding of
// its bytes (frames are const here, so their own form is never filled in).
// Null when there are no bytes or they do not decode.
class DecodedFrame {
 public:
  // The result may point into the frame itself, so this object must not be used after the frame is
  // gone.
  explicit DecodedFrame(const KOLM9PFrame& f) {
    if (f.decoded) {
      desc_ = &f.desc;
      return;
    }
    // A length above the capacity would let the decoder read past the buffer.
    if (f.buf == nullptr || f.len < P9_HEADER_SIZE || f.len > f.capacity) {
      return;
    }
    holder_.emplace(f.buf[P9_TYPE_OFFSET]);
    P9Buff b;
    // The view starts at the type byte and leaves out the 4-byte size field: an 11-byte TCLUNK
    // frame gives 7 bytes, for type, tag and fid.
    b.data = f.buf + P9_TYPE_OFFSET;
    b.capacity = f.len - P9_TYPE_OFFSET;
    b.pos = 0;
    // On failure desc_ stays null, so a partly filled holder is not handed out.
    if (P9Cmd_Deserialize(&b, holder_->get()) == TSK_OK) {
      desc_ = holder_->get();
    }
  }
  DecodedFrame(const DecodedFrame&) = delete;
  DecodedFrame& operator=(const DecodedFrame&) = delete;

  const P9CmdDesc* get() const { return desc_; }

 private:
  std::optional<P9CmdDescHolder> holder_;
  const P9CmdDesc* desc_ = nullptr;
};

// The request type as the log lines and the tag map name it: the wire
// buffer's, else the decoded one, else 255.
uint8_t FrameType(const KOLM9PFrame& f) {
  if (f.buf != nullptr && f.len > P9_TYPE_OFFSET) {
    return f.buf[P9_TYPE_OFFSET];
  }
  if (f.decoded) {
    return f.desc.type;
  }
  return 255;
}

// A client string, escaped for a log line.
struct EscName {
  explicit EscName(const char* s) { P9EscapeName(s, P9_NAME_SIZE, text, sizeof(text)); }
  char text[4 * P9_NAME_SIZE];
};

// The fids ValidateServerFrame checks, in order; `newfid` is set for the
// walks, whose newfid must not exist yet.
struct CheckedFids {
  // Slots beyond `count` are not looked at; kNoFid inside it is skipped by the check.
  uint32_t fids[2] = {KOLM9PUtil::kNoFid, KOLM9PUtil::kNoFid};
  int count = 0;
  bool hasNewfid = false;
  uint32_t newfid = KOLM9PUtil::kNoFid;
};

// False for the types whose fids are not checked.
bool FidsToCheck(const P9CmdDesc& d, CheckedFids* out) {
  const P9CmdDesc::Body& b = d.body;
  // Serves the types with a single fid to check.
  auto one = [out](uint32_t fid) {
    out->fids[0] = fid;
    out->count = 1;
  };
  switch (d.type) {
    case TLOPEN:
      one(b.tlopen.fid);
      return true;
    case TLCREATE:
    case TLCREATEX:
      // Both forms of the create are read through the same body member.
      one(b.tlcreate.fid);
      return true;
    case TMKNOD:
      one(b.tmknod.dfid);
      return true;
    case TREADLINK:
      one(b.treadlink.fid);
      return true;
    case TGETATTR:
      one(b.tgetattr.fid);
      return true;
    case TSETATTR:
      one(b.tsetattr.fid);
      return true;
    case TXATTRCREATE:
      one(b.txattrcreate.fid);
      return true;
    case TREADDIR:
      one(b.treaddir.fid);
      return true;
    case TMKDIR:
      one(b.tmkdir.dfid);
      return true;
    case TUNLINKAT:
      one(b.tunlinkat.dirfid);
      return true;
    case TREAD:
      one(b.tread.fid);
      return true;
    case TWRITE:
      one(b.twrite.fid);
      return true;
    case TCLUNK:
      one(b.tclunk.fid);
      return true;
    case TXATTRSET:
      one(b.txattrset.fid);
      return true;
    case TSYMLINK:
      // This body is held by pointer; without it there is no fid to read, and false reports that.
      if (b.tsymlink == nullptr) return false;
      one(b.tsymlink->fid);
      return true;
    case TREADX:
    case TWRITEX:
      // TREADX and TWRITEX share this body.
      if (b.treadx == nullptr) return false;
      one(b.treadx->fid);
      return true;
    case TWALK:
    case TWALKX:
      if (b.twalk == nullptr) return false;
      one(b.twalk->fid);
      // Kept apart from `fids` because its rule is the reverse: it has to be absent from the map,
      // while those have to be present and valid.
      out->hasNewfid = true;
      out->newfid = b.twalk->newfid;
      return true;
    case TXATTRWALK:
      one(b.txattrwalk.fid);
      out->hasNewfid = true;
      out->newfid = b.txattrwalk.newfid;
      return true;
    case TLINK:
      // Both fids must be known. They are tested in this order, so the first bad one decides the
      // error.
      out->fids[0] = b.tlink.fid;
      out->fids[1] = b.tlink.dfid;
      out->count = 2;
      return true;
    case TRENAMEAT:
      out->fids[0] = b.trenameat.olddirfid;
      out->fids[1] = b.trenameat.newdirfid;
      out->count = 2;
      return true;
    default:
      return false;
  }
}

// Types whose fids ValidateServerFrame checks, by type number alone (so that
// the others pass without being decoded).
bool HasCheckedFids(uint8_t type) {
  // Must name the same types as FidsToCheck. ValidateServerFrame asks here first, so a type added
  // only there would pass without its fids being checked.
  switch (type) {
    case TLOPEN:
    case TLCREATE:
    case TMKNOD:
    case TREADLINK:
    case TGETATTR:
    case TSETATTR:
    case TXATTRCREATE:
    case TREADDIR:
    case TMKDIR:
    case TUNLINKAT:
    case TLCREATEX:
    case TREAD:
    case TWRITE:
    case TCLUNK:
    case TXATTRSET:
    case TSYMLINK:
    case TREADX:
    case TWRITEX:
    case TWALK:
    case TWALKX:
    case TXATTRWALK:
    case TLINK:
    case TRENAMEAT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A deep copy: the saved requests are duplicated, so the handlers can rewrite the fids in the copy
// without touching the source. A field added to the descriptor has to be added here too, or walked
// fids lose it.
std::unique_ptr<KOLMFidRecoveryDesc> KOLMFidRecoveryDesc::Clone() const {
  auto copy = std::make_unique<KOLMFidRecoveryDesc>();
  copy->fid = fid;
  copy->attachFid = attachFid;
  copy->tag = tag;
  copy->isAttach = isAttach;
  copy->isWalk = isWalk;
  copy->isXAttrWalk = isXAttrWalk;
  copy->isXAttrCreate = isXAttrCreate;
  copy->isValid = isValid;
  copy->globalId = globalId;
  // Absent requests stay null in the copy.
  if (attachReq) copy->attachReq = std::make_unique<P9CmdTAttach>(*attachReq);
  if (xattrCreateReq) copy->xattrCreateReq = std::make_unique<P9CmdTXAttrCreate>(*xattrCreateReq);
  if (xattrWalkReq) copy->xattrWalkReq = std::make_unique<P9CmdTXAttrWalk>(*xattrWalkReq);
  return copy;
}

// ---------------------------------------------------------------------------
// KOLM9PState

KOLM9PState::KOLM9PState() { memset(version, 0, sizeof(version)); }

// The map owns the descriptor; the pointer holds until that entry is erased or replaced.
KOLMFidRecoveryDesc* KOLM9PState::LookupFidDesc(uint32_t fid) {
  auto it = fidDescMap.find(fid);
  return it == fidDescMap.end() ? nullptr : it->second.get();
}

// Tells three cases apart: valid gives true; known but invalid gives false with *exists true;
// unknown gives false with *exists false.
bool KOLM9PState::ValidateFid(uint32_t fid, bool* exists) {
  KOLMFidRecoveryDesc* d = LookupFidDesc(fid);
  *exists = d != nullptr;
  return d != nullptr && d->isValid != 0;
}

bool KOLM9PState::ValidateServerFrame(const KOLM9PFrame& request, int* err) {
  *err = 0;
  uint8_t type = FrameType(request);
  // Nothing tells the type of such a frame, so there is nothing to check it against.
  if (type == 255 && !request.decoded) {
    return true;
  }
  if (!HasCheckedFids(type)) {
    return true;
  }
  uint16_t tag = request.Tag();
  DecodedFrame decoded(request);
  const P9CmdDesc* desc = decoded.get();
  if (desc == nullptr) {
    Warning("PROXY: %s: cmd %s w/ tag 0x%x does not decode\n", name, P9Cmd_TypeName(type), tag);
    *err = EINVAL;
    return false;
  }
  CheckedFids c;
  if (!FidsToCheck(*desc, &c)) {
    return true;
  }
  for (int i = 0; i < c.count; i++) {
    uint32_t fid = c.fids[i];
    // The protocol's "no fid" value names no descriptor and cannot be looked up.
    if (fid == KOLM9PUtil::kNoFid) {
      continue;
    }
    bool exists = false;
    if (ValidateFid(fid, &exists)) {
      continue;
    }
    // An unknown fid gives EBADF and an invalid one EINVAL, except that TCLUNK on an invalid fid
    // returns false with *err 0. The caller therefore cannot take *err 0 to mean that the request
    // passed.
    if (!exists) {
      Warning("PROXY: %s: cmd %s w/ tag 0x%x uses unknown fid=%d\n", name, P9Cmd_TypeName(type),
              tag, static_cast<int>(fid));
      *err = EBADF;
    } else {
      Warning("PROXY: %s: cmd %s w/ tag 0x%x uses fid=%d invalid server-side\n", name,
              P9Cmd_TypeName(type), tag, static_cast<int>(fid));
      *err = desc->type == TCLUNK ? 0 : EINVAL;
    }
    return false;
  }
  // Walking a fid onto itself is allowed: fid 5 to newfid 5 passes, while fid 5 to newfid 9 fails
  // with EIO if 9 is already in the map.
  if (c.hasNewfid && c.newfid != c.fids[0] && c.newfid != KOLM9PUtil::kNoFid &&
      LookupFidDesc(c.newfid) != nullptr) {
    Warning("PROXY: %s: cmd %s w/ tag 0x%x expects fid %u to be invalid\n", name,
            P9Cmd_TypeName(type), tag, c.newfid);
    P9Cmd_Log(desc, "PROXY: ");
    PrintFidDesc(c.newfid);
    *err = EIO;
    return false;
  }
  return true;
}

// Returns 0 on every path; a reply that does not fit its request leaves the map as it is. TCLUNK
// is handled ahead of the reply checks because it removes the fid even on an error reply.
int KOLM9PState::UpdateOnRecv(const KOLM9PFrame& request, const KOLM9PFrame& reply) {
  DecodedFrame req(request);
  if (req.get() == nullptr) {
    return 0;
  }
  const P9CmdDesc& q = *req.get();
  DecodedFrame rep(reply);
  if (q.type == TCLUNK) {
    // The fid is gone whatever the answer, even one that does not decode.
    P9CmdDesc none;
    // HandleClunk takes a reply by reference, so an empty RCLUNK is passed when the real one does
    // not decode.
    P9Cmd_Init(&none);
    none.type = RCLUNK;
    HandleClunk(q, rep.get() != nullptr ? *rep.get() : none);
    return 0;
  }
  if (rep.get() == nullptr) {
    return 0;
  }
  const P9CmdDesc& r = *rep.get();
  // The server refused the request, so no fid changed.
  if (r.type == RLERROR) {
    return 0;
  }
  // The reply type each handler reads; a TWALK or TLCREATE went to the
  // server as its X form and is answered as such.
  uint8_t expected = 0;
  switch (q.type) {
    case TATTACH:
      expected = RATTACH;
      break;
    case TWALK:
    case TWALKX:
      expected = RWALKX;
      break;
    case TXATTRWALK:
      expected = RXATTRWALK;
      break;
    case TXATTRCREATE:
      expected = RXATTRCREATE;
      break;
    case TLCREATE:
    case TLCREATEX:
      expected = RLCREATEX;
      break;
    case TREAD:
    case TWRITE:
    case TREADX:
    case TWRITEX:
      // Reads and writes change no descriptor, so their reply type is not compared.
      HandleRW(q, r);
      return 0;
    default:
      return 0;
  }
  // Each handler reads the body member that belongs to its expected reply; under another type that
  // member does not hold the reply's data.
  if (r.type != expected) {
    Warning("PROXY: %s: %s w/ tag 0x%x answered by %s: fid shadow unchanged\n", name,
            P9Cmd_TypeName(q.type), request.Tag(), P9Cmd_TypeName(r.type));
    return 0;
  }
  switch (q.type) {
    case TATTACH:
      HandleAttach(q, r);
      break;
    case TWALK:
    case TWALKX:
      HandleWalkX(q, r, request.Tag());
      break;
    case TXATTRWALK:
      HandleXAttrWalk(q, r);
      break;
    case TXATTRCREATE:
      HandleXAttrCreate(q, r);
      break;
    // Only TLCREATE and TLCREATEX get here: the first switch has returned for the types it does
    // not list.
    default:
      HandleCreateX(q, r);
      break;
  }
  return 0;
}

void KOLM9PState::HandleAttach(const P9CmdDesc& request, const P9CmdDesc& reply) {
  const P9CmdTAttach& a = request.body.tattach;
  uint32_t fid = a.fid;
  EscName aname(a.aname);
  EscName uname(a.uname);
  Log("PROXY: %s: attaching fid %u aname='%s' for '%s' (0x%x)\n", name, fid, aname.text, uname.text,
      static_cast<unsigned>(a.n_uname));
  auto d = std::make_unique<KOLMFidRecoveryDesc>();
  d->fid = fid;
  // An attached fid is its own root. Walks inherit this value through Clone, so each walked fid
  // leads back to its attach.
  d->attachFid = fid;
  d->tag = P9_NOTAG;
  d->isAttach = 1;
  d->isValid = 1;
  // Copied whole, since the descriptor outlives the request's frame.
  d->attachReq = std::make_unique<P9CmdTAttach>(a);
  // A descriptor already stored under this fid is freed and replaced.
  fidDescMap[fid] = std::move(d);
}

// Records newfid as a clone of fid that was reached by a walk. With fid 1 attached, a walk from 1
// to 2 stores fid=2, attachFid=1, isWalk=1 and the global id from the reply.
void KOLM9PState::HandleWalkX(const P9CmdDesc& request, const P9CmdDesc& reply,
                              uint16_t serverTag) {
  if (request.body.twalk == nullptr) {
    return;
  }
  uint32_t fid = request.body.twalk->fid;
  uint32_t newfid = request.body.twalk->newfid;
  KOLMGlobalId globalId = P9GetGlobalId(reply.body.rwalkx.globalId);
  std::unique_ptr<KOLMFidRecoveryDesc> copy;
  KOLMFidRecoveryDesc* src = LookupFidDesc(fid);
  if (src == nullptr) {
    // The client clunked fid while the walk was in flight: the server holds
    // newfid, the shadow cannot say how to restore it.
    Warning("PROXY: %s: %s w/ tag 0x%x: fid %u clunked in flight: fid %u recorded invalid\n", name,
            P9Cmd_TypeName(request.type), serverTag, fid, newfid);
    copy = std::make_unique<KOLMFidRecoveryDesc>();
    // Without a source the attach is unknown too. Marked invalid, the fid is refused by
    // ValidateServerFrame until it is clunked or replaced.
    copy->attachFid = KOLM9PUtil::kNoFid;
    copy->isValid = 0;
  } else {
    copy = src->Clone();
    // The new fid is reached by its global id and not by an attach, so the attach request goes;
    // attachFid still names the root.
    copy->isAttach = 0;
    copy->attachReq.reset();
    // Every request copy names the descriptor's own fid, so that recovery
    // replays it on the fid it restores (a fid may carry both copies).
    if (copy->xattrCreateReq) copy->xattrCreateReq->fid = newfid;
    if (copy->xattrWalkReq) {
      copy->xattrWalkReq->fid = newfid;
      copy->xattrWalkReq->newfid = newfid;
    }
  }
  copy->isWalk = 1;
  copy->globalId = globalId;
  copy->fid = newfid;
  copy->tag = serverTag;
  // For a walk onto itself this frees the descriptor `src` points to, so `src` must not be used
  // afterwards.
  fidDescMap[newfid] = std::move(copy);
}

// Marks newfid as an extended-attribute walk. The descriptor is changed in place when newfid
// equals fid and built from a clone otherwise, so that the source fid keeps its own state.
void KOLM9PState::HandleXAttrWalk(const P9CmdDesc& request, const P9CmdDesc& reply) {
  const P9CmdTXAttrWalk& w = request.body.txattrwalk;
  uint32_t fid = w.fid;
  uint32_t newfid = w.newfid;
  KOLMFidRecoveryDesc* src = LookupFidDesc(fid);
  if (src == nullptr) {
    Warning("PROXY: %s: %s: fid %u clunked in flight: reply passed unchanged\n", name,
            P9Cmd_TypeName(request.type), fid);
    return;
  }
  std::unique_ptr<KOLMFidRecoveryDesc> copy;
  KOLMFidRecoveryDesc* d = src;
  if (newfid != fid) {
    copy = src->Clone();
    copy->fid = newfid;
    copy->tag = P9_NOTAG;
    // Unlike in HandleWalkX the attach request stays, renamed to the new fid, because the clone
    // keeps the source's isAttach flag.
    if (copy->attachReq) copy->attachReq->fid = newfid;
    if (copy->xattrCreateReq) copy->xattrCreateReq->fid = newfid;
    d = copy.get();
  }
  d->isXAttrWalk = 1;
  d->xattrWalkReq = std::make_unique<P9CmdTXAttrWalk>(w);
  // Stored as a walk of the fid onto itself: a request from 4 to 7 is kept as 7 to 7, so replaying
  // it does not depend on fid 4 still being there.
  d->xattrWalkReq->fid = newfid;
  d->xattrWalkReq->newfid = newfid;
  if (copy) {
    fidDescMap[newfid] = std::move(copy);
  }
}

void KOLM9PState::HandleXAttrCreate(const P9CmdDesc& request, const P9CmdDesc& reply) {
  const P9CmdTXAttrCreate& c = request.body.txattrcreate;
  uint32_t fid = c.fid;
  KOLMFidRecoveryDesc* d = LookupFidDesc(fid);
  if (d == nullptr) {
    Warning("PROXY: %s: %s: fid %u clunked in flight: reply passed unchanged\n", name,
            P9Cmd_TypeName(request.type), fid);
    return;
  }
  // Changes the fid in place, since this request has no newfid; a request saved earlier is
  // replaced.
  d->isXAttrCreate = 1;
  d->xattrCreateReq = std::make_unique<P9CmdTXAttrCreate>(c);
}

void KOLM9PState::HandleCreateX(const P9CmdDesc& request, const P9CmdDesc& reply) {
  uint32_t fid = request.body.tlcreate.fid;
  KOLMFidRecoveryDesc* d = LookupFidDesc(fid);
  if (d == nullptr) {
    Warning("PROXY: %s: %s: fid %u clunked in flight: reply passed unchanged\n", name,
            P9Cmd_TypeName(request.type), fid);
    return;
  }
  // After a create the fid stands for the new file and no longer for the directory it was used on.
  // An attach would restore the wrong object, so the fid is recorded as walked to the file's
  // global id.
  d->isAttach = 0;
  d->attachReq.reset();
  d->isWalk = 1;
  d->globalId = P9GetGlobalId(reply.body.rlcreatex.globalId);
}

void KOLM9PState::HandleClunk(const P9CmdDesc& request, const P9CmdDesc& reply) {
  auto it = fidDescMap.find(request.body.tclunk.fid);
  // A fid that is already gone is accepted silently.
  if (it != fidDescMap.end()) {
    DeleteFidDesc(it);
  }
}

void KOLM9PState::HandleRW(const P9CmdDesc& request, const P9CmdDesc& reply) {}

// Returns the iterator after the erased entry, so that a caller can delete while going through the
// map.
KOLM9PState::FidDescMap::iterator KOLM9PState::DeleteFidDesc(FidDescMap::iterator it) {
  return fidDescMap.erase(it);
}

// Frees every descriptor, so pointers obtained from LookupFidDesc are dead afterwards. `name` is
// kept for the log lines.
void KOLM9PState::Reset() {
  versionMsize = 0;
  memset(version, 0, sizeof(version));
  rootObj = ZARNUUID();
  fidDescMap.clear();
}

void KOLM9PState::PrintFidDesc(uint32_t fid) {
  KOLMFidRecoveryDesc* d = LookupFidDesc(fid);
  if (d == nullptr) {
    Log("PROXY: %s: fid=%u does not exist\n", name, fid);
    return;
  }
  // An attached fid is logged as an attach alone, even if it carries extended-attribute requests
  // as well.
  if (d->isAttach) {
    const char* an = d->attachReq ? d->attachReq->aname : "";
    const char* un = d->attachReq ? d->attachReq->uname : "";
    EscName aname(an);
    EscName uname(un);
    Log("PROXY: %s: fid=%u valid=%u -- attach: aname='%s' for '%s' (0x%x)\n", name, d->fid,
        d->isValid, aname.text, uname.text,
        d->attachReq ? static_cast<unsigned>(d->attachReq->n_uname) : 0u);
    return;
  }
  // A fid can carry both kinds; the create is then the one reported.
  const char* kind = d->isXAttrCreate ? "XAttrCreate" : d->isXAttrWalk ? "XAttrWalk" : "";
  Log("PROXY: %s: fid=%u aFid=%u valid=%u -- walk: %s %s\n", name, d->fid, d->attachFid, d->isValid,
      d->globalId.ToString().c_str(), kind);
  if (d->isXAttrCreate && d->xattrCreateReq) {
    EscName xname(d->xattrCreateReq->name);
    Log("PROXY: %s: fid=%u xattrcreate: name='%s' attrSize=%lu\n", name, d->fid, xname.text,
        static_cast<unsigned long>(d->xattrCreateReq->attr_size));
  } else if (d->isXAttrWalk && d->xattrWalkReq) {
    EscName xname(d->xattrWalkReq->name);
    Log("PROXY: %s: fid=%u xattrwalk: name='%s'\n", name, d->fid, xname.text);
  }
}

void KOLM9PState::DumpFidDescs(FILE* stream, uint64_t connNumber) const {
  fprintf(stream, "ProxyConn: %s, id=%lu\n", name, static_cast<unsigned long>(connNumber));
  for (const auto& [fid, d] : fidDescMap) {
    uint8_t u[P9_UUID_SIZE];
    // Turned into bytes to be printed in the usual 8-4-4-4-12 form, followed by the snapshot id
    // and the object id.
    P9SetUUID(u, d->globalId.volumeId);
    fprintf(
        stream,
        "  globalId:%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx"
        "%02hhx%02hhx%02hhx%02hhx~%lu:%lu fid=%u attachFid=%u \n"
        "    isAttach=%d isWalk=%d isXAttrWalk=%d isXAttrCreate=%d isValid=%d\n",
        u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
        u[14], u[15], static_cast<unsigned long>(d->globalId.snapId),
        static_cast<unsigned long>(d->globalId.objId), d->fid, d->attachFid, d->isAttach, d->isWalk,
        d->isXAttrWalk, d->isXAttrCreate, d->isValid);
  }
}

// ---------------------------------------------------------------------------
// KOLM9PServerState

KOLM9PServerState::KOLM9PServerState(uint32_t numTags) {
  // NOTAG is never a server tag.
  if (numTags > P9_NOTAG) {
    // NOTAG is 0xFFFF in 9P, so a request for 70000 tags yields 65535 of them, numbered 0 to
    // 65534.
    numTags = P9_NOTAG;
  }
  tagBitmap = BitVector_SafeAlloc(numTags);
  // Counts the clear bits of the bitmap; the two have to change together.
  numFreeTags = numTags;
}

KOLM9PServerState::~KOLM9PServerState() { BitVector_Free(tagBitmap); }

// Takes the lowest free tag: with 0, 1 and 3 in use it gives 2. P9_NOTAG means that none is left
// and has to be tested for by the caller.
uint16_t KOLM9PServerState::AllocTag() {
  uint32_t n = BitVector_NextBit(tagBitmap, 0, false);
  if (n == BITVECTOR_NONE) {
    return P9_NOTAG;
  }
  BitVector_Set(tagBitmap, n);
  numFreeTags--;
  return static_cast<uint16_t>(n);
}

bool KOLM9PServerState::FreeTag(uint16_t tag) {
  // Freeing a tag twice would raise numFreeTags above the number of clear bits, so tags that are
  // not in use are refused, as are those out of range.
  if (!TagInUse(tag)) {
    Warning("PROXY: refusing to free server tag 0x%x: %s\n", tag,
            tag < NumTags() ? "not in use" : "out of range");
    return false;
  }
  BitVector_Clear(tagBitmap, tag);
  numFreeTags++;
  return true;
}

// Frees the tags listed in a TCLAIMTAGS message and returns how many were really freed; a null
// frame or another message frees none.
uint32_t KOLM9PServerState::FreeFrameTags(const KOLM9PFrame* claimTags) {
  if (claimTags == nullptr) {
    return 0;
  }
  DecodedFrame decoded(*claimTags);
  const P9CmdDesc* d = decoded.get();
  if (d == nullptr || d->type != TCLAIMTAGS || d->body.tclaimtags == nullptr) {
    Warning("PROXY: %s w/ tag 0x%x: not a decodable TCLAIMTAGS: no tags freed\n",
            claimTags->TypeName(), claimTags->Tag());
    return 0;
  }
  const P9CmdTClaimTags* c = d->body.tclaimtags;
  // The count comes from the message and is capped, so that the loop stays within the most tags
  // such a message may hold.
  uint32_t n = c->numtags < P9_MAX_CLAIM_TAGS ? c->numtags : P9_MAX_CLAIM_TAGS;
  uint32_t freed = 0;
  uint32_t refused = 0;
  uint16_t firstRefused = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint16_t tag = c->tags[i];
    // Also catches repeats, since the first one clears the bit. With 5 and 9 in use, the list 5,
    // 5, 9 frees two tags and refuses one, with 5 as the first refused.
    if (!TagInUse(tag)) {
      if (refused++ == 0) firstRefused = tag;
      continue;
    }
    BitVector_Clear(tagBitmap, tag);
    numFreeTags++;
    freed++;
  }
  // One line for the whole frame, where FreeTag would log each refused tag.
  if (refused != 0) {
    Warning(
        "PROXY: TCLAIMTAGS w/ tag 0x%x: refused %u of %u tags out of range or not in use "
        "(first 0x%x)\n",
        claimTags->Tag(), refused, n, firstRefused);
  }
  return freed;
}

void KOLM9PServerState::T2FMapInsert(uint16_t serverTag, uint16_t clientTag, uint64_t seq,
                                     KOLM9PFrame* frame) {
  T2FMapEntry e;
  e.clientTag = clientTag;
  e.seqNum = seq;
  // Only the pointer is stored; the map does not own the frame.
  e.frame = frame;
  t2fMap.emplace(serverTag, e);
}

bool KOLM9PServerState::T2FMapLookupServerTag(uint16_t clientTag, uint16_t* serverTag,
                                              uint8_t* type) const {
  // The map is keyed by server tag, so finding a client tag means a scan of the entries, and the
  // first match wins. An entry without a frame reports type 255.
  for (const auto& [tag, e] : t2fMap) {
    if (e.clientTag == clientTag) {
      *serverTag = tag;
      *type = e.frame != nullptr ? FrameType(*e.frame) : 255;
      return true;
    }
  }
  return false;
}

bool KOLM9PServerState::T2FMapLookupSeqNum(uint16_t serverTag, uint64_t* seq) const {
  auto it = t2fMap.find(serverTag);
  // On a miss *seq is left as it was.
  if (it == t2fMap.end()) {
    return false;
  }
  *seq = it->second.seqNum;
  return true;
}

// Ends the tag's entry and hands its contents back. The values are copied out before the erase,
// which invalidates the iterator; on a miss the outputs stay untouched. The tag's bit in the
// bitmap is not cleared here: that takes FreeTag or FreeFrameTags.
bool KOLM9PServerState::T2FMapLookupAndDelete(uint16_t serverTag, uint16_t* clientTag,
                                              uint64_t* seq, KOLM9PFrame** frame) {
  auto it = t2fMap.find(serverTag);
  if (it == t2fMap.end()) {
    return false;
  }
  *clientTag = it->second.clientTag;
  *seq = it->second.seqNum;
  *frame = it->second.frame;
  t2fMap.erase(it);
  return true;
}
