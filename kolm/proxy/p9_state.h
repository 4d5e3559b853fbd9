// The two per-connection state objects of a proxy connection:
//  - KOLM9PState, the fid shadow: one KOLMFidRecoveryDesc per fid the client
//    holds on the server, built from the requests and replies that pass, so
//    that the fids can be restored on a new server, and used to vet each
//    request before it is sent;
//  - KOLM9PServerState, the server-tag space: the tags the proxy sends
//    requests under, their bitmap, the map from server tag to the client's
//    tag, sequence number and request frame, and the tags the server still
//    remembers until a TCLAIMTAGS releases them.
// Both belong to their connection and are used only with its mutex held; no
// locking of their own.
// Log lines start with "PROXY: " and the connection's name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kolm/p9/wire/p9_frame.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/bit_vector.h"
#include "kolm/runtime/global_id.h"
#include "kolm/runtime/uuid.h"

// What the proxy knows of one client fid. Owns its three request copies.
struct KOLMFidRecoveryDesc {
  uint32_t fid = 0;
  uint32_t attachFid = 0;   // the attach fid it descends from (its own for an attach)
  uint16_t tag = P9_NOTAG;  // server tag of the creating TWALKX; NOTAG for attaches
                            // and the copies an extended-attribute walk makes
  uint8_t isAttach = 0;     // made by TATTACH; restored by replaying it
  uint8_t isWalk = 0;       // names globalId; restored by a walk
  uint8_t isXAttrWalk = 0;
  uint8_t isXAttrCreate = 0;
  uint8_t isValid = 0;  // the server is known to hold the fid
  KOLMGlobalId globalId;
  std::unique_ptr<P9CmdTAttach> attachReq;
  std::unique_ptr<P9CmdTXAttrCreate> xattrCreateReq;
  std::unique_ptr<P9CmdTXAttrWalk> xattrWalkReq;

  // A copy with copies of the requests.
  std::unique_ptr<KOLMFidRecoveryDesc> Clone() const;
};

// The fid shadow.
class KOLM9PState {
 public:
  // Keyed by fid; every descriptor's fid equals its key.
  using FidDescMap = std::unordered_map<uint32_t, std::unique_ptr<KOLMFidRecoveryDesc>>;

  KOLM9PState();
  KOLM9PState(const KOLM9PState&) = delete;
  KOLM9PState& operator=(const KOLM9PState&) = delete;

  // The descriptor of `fid` or null.
  KOLMFidRecoveryDesc* LookupFidDesc(uint32_t fid);
  // Sets *exists and returns the descriptor's isValid (false when none).
  bool ValidateFid(uint32_t fid, bool* exists);
  // True when `request` (as it goes to the server, its server tag in the
  // header) may be sent. On false, *err is the errno of the reply the proxy
  // makes instead, 0 meaning an RCLUNK. The fids are taken from the decoded
  // request (the frame's own decoded form, else a decoding of its bytes).
  bool ValidateServerFrame(const KOLM9PFrame& request, int* err);
  // Applies the server's reply to `request` to the shadow; returns 0. A reply
  // whose source fid the client clunked while it was in flight passes with
  // one warning and changes nothing, except that a walk's newfid, which the
  // server now holds, is recorded invalid (later requests on it are refused
  // locally, its TCLUNK answered locally).
  int UpdateOnRecv(const KOLM9PFrame& request, const KOLM9PFrame& reply);

  // The per-type updates of UpdateOnRecv, on the decoded request and reply.
  // `serverTag` is the request's server tag.
  void HandleAttach(const P9CmdDesc& request, const P9CmdDesc& reply);
  void HandleWalkX(const P9CmdDesc& request, const P9CmdDesc& reply, uint16_t serverTag);
  void HandleXAttrWalk(const P9CmdDesc& request, const P9CmdDesc& reply);
  void HandleXAttrCreate(const P9CmdDesc& request, const P9CmdDesc& reply);
  void HandleCreateX(const P9CmdDesc& request, const P9CmdDesc& reply);
  void HandleClunk(const P9CmdDesc& request, const P9CmdDesc& reply);
  void HandleRW(const P9CmdDesc& request, const P9CmdDesc& reply);

  // Removes and frees one descriptor; returns the position after it.
  FidDescMap::iterator DeleteFidDesc(FidDescMap::iterator it);
  // Clears the saved version, the root object and every descriptor.
  void Reset();
  // Logs one descriptor (or that there is none).
  void PrintFidDesc(uint32_t fid);
  // "ProxyConn: <name>, id=<connNumber>" and two lines per descriptor, in map
  // order. REQUIRES: the connection's mutex is held.
  void DumpFidDescs(FILE* stream, uint64_t connNumber) const;

  // The four fields: descriptors, the client's saved version request (msize
  // and version text, written when its TVERSION is answered), the root
  // object named by the attach, and the owning connection's log name.
  FidDescMap fidDescMap;
  uint32_t versionMsize = 0;
  char version[P9_VERSION_SIZE];
  ZARNUUID rootObj;
  const char* name = "";
};

// One outstanding request to the server. The frame is not owned: it stays in
// the server endpoint's send list until its reply has been handled.
struct T2FMapEntry {
  uint16_t clientTag = P9_NOTAG;
  uint64_t seqNum = 0;
  KOLM9PFrame* frame = nullptr;
};

// The server-tag space: tags 0 to numTags - 1; a set bit is a tag in use.
class KOLM9PServerState {
 public:
  // `numTags` is 2 x maxFramesInFlight.
  explicit KOLM9PServerState(uint32_t numTags);
  ~KOLM9PServerState();
  KOLM9PServerState(const KOLM9PServerState&) = delete;
  KOLM9PServerState& operator=(const KOLM9PServerState&) = delete;

  // The lowest free tag, now in use; NOTAG (nothing changed) when none.
  uint16_t AllocTag();
  // Frees a tag in use; a tag out of range or already free is refused with
  // one warning and changes nothing. Returns whether it was freed.
  bool FreeTag(uint16_t tag);
  // Frees every tag a TCLAIMTAGS request lists; tags out of range or not in
  // use (a repeated one included) are refused, with one warning for the
  // request. Returns the number freed.
  uint32_t FreeFrameTags(const KOLM9PFrame* claimTags);

  // Inserts only when serverTag has no entry yet.
  void T2FMapInsert(uint16_t serverTag, uint16_t clientTag, uint64_t seq, KOLM9PFrame* frame);
  // The first entry in map order whose client tag matches: its server tag and
  // its request type (255 when the frame tells none).
  bool T2FMapLookupServerTag(uint16_t clientTag, uint16_t* serverTag, uint8_t* type) const;
  bool T2FMapLookupSeqNum(uint16_t serverTag, uint64_t* seq) const;
  // Finds, returns and removes the entry; the frame is not freed.
  bool T2FMapLookupAndDelete(uint16_t serverTag, uint16_t* clientTag, uint64_t* seq,
                             KOLM9PFrame** frame);

  uint32_t NumTags() const { return tagBitmap->numBits; }
  bool TagInUse(uint16_t tag) const { return tag < NumTags() && BitVector_Test(tagBitmap, tag); }

  // The four fields: answered tags the server still remembers, the map of
  // outstanding requests, the tag bitmap and the number of its clear bits.
  std::vector<uint16_t> unclaimedTags;
  std::unordered_map<uint16_t, T2FMapEntry> t2fMap;
  BitVector* tagBitmap = nullptr;
  uint32_t numFreeTags = 0;
};
