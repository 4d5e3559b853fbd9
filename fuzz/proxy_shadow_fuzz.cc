// Request/reply pairs from the input, whole and cut, over a few fids and a
// small tag space, run through a proxy connection's fid shadow and server-tag
// space the way the connection uses them: a server tag per request, the
// request vetted, answered (by the "server" or locally when refused), the
// reply applied, the tag freed or kept unclaimed until a TCLAIMTAGS releases
// it. After every step:
//  - the free-tag count equals the clear bits and the tags of a model set;
//  - no entry is left in the tag map;
//  - every descriptor's fid is its key, its request copies exist exactly
//    when its flags say so and name its own fid, no descriptor is both an
//    attach and a walk, and a walked one carries a global id some reply sent.
// Raw steps feed arbitrary bytes as request and reply frames and as
// TCLAIMTAGS frames: a damaged frame changes at most the shadow, never
// crashes or corrupts the tag space.
//
// Input: steps of an op byte and its arguments.
//  op % 4 in {0, 1}: pair: type index, fid, newfid, reply byte (bits 0-1:
//    0/3 the server's answer, 1 RLERROR, 2 a reply of the wrong type; bit 4:
//    cut the request, bit 5: cut the reply, each at the next byte; bits 6-7:
//    one of four global ids), then the cut lengths;
//  op % 4 == 2: raw: a length byte and that many request bytes, the same for
//    the reply, then a length byte and TCLAIMTAGS body bytes;
//  op % 4 == 3: a tag byte: bit 0 set frees tag (byte >> 1) % 40, else
//    allocates one; then the shadow is printed and dumped.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame.h"
#include "kolm/p9/wire/p9_frame_builders.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/p9_state.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "proxy_shadow_fuzz: %s\n", what);
    abort();
  }
}

constexpr uint32_t kNumTags = 16;
constexpr uint32_t kMaxUnclaimed = 4;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  const uint8_t* Take(size_t n, size_t* got) {
    *got = n < size_ - pos_ ? n : size_ - pos_;
    const uint8_t* p = data_ + pos_;
    pos_ += *got;
    return p;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

using FramePtr = std::unique_ptr<KOLM9PFrame>;

FramePtr Encode(P9CmdDesc* d) {
  auto f = std::make_unique<KOLM9PFrame>();
  f->Alloc(8192);
  Check(f->Serialize(d) == TSK_OK, "a built message does not encode");
  return f;
}

FramePtr Raw(const uint8_t* bytes, size_t n) {
  auto f = std::make_unique<KOLM9PFrame>();
  f->Alloc(static_cast<unsigned>(n + P9_HEADER_SIZE));
  memset(f->buf, 0, n + P9_HEADER_SIZE);
  // Size field, then the input as type, tag and body.
  memcpy(f->buf + 4, bytes, n);
  f->len = static_cast<uint32_t>(n + 4 < P9_HEADER_SIZE ? P9_HEADER_SIZE : n + 4);
  f->PatchLen();
  return f;
}

KOLMGlobalId Gid(unsigned n) {
  KOLMGlobalId g;
  g.volumeId.words[0] = 0x1111 * (n + 1);
  g.volumeId.words[1] = 7;
  g.snapId = n;
  g.objId = 100 + n;
  return g;
}

uint32_t Fid(uint8_t b) { return b % 9 == 8 ? KOLM9PUtil::kNoFid : b % 9; }

const uint8_t kTypes[] = {TATTACH,   TWALKX,   TWALK,     TXATTRWALK, TXATTRCREATE,
                          TLCREATEX, TLCREATE, TCLUNK,    TREAD,      TWRITEX,
                          TGETATTR,  TLINK,    TRENAMEAT, TSTATFS,    TMKDIR};

FramePtr Request(uint8_t type, uint16_t tag, uint32_t fid, uint32_t newfid) {
  P9CmdDescHolder h(type, tag);
  P9CmdDesc::Body& b = h->body;
  switch (type) {
    case TATTACH:
      b.tattach.fid = fid;
      b.tattach.afid = KOLM9PUtil::kNoFid;
      strcpy(b.tattach.uname, "u\x01");
      strcpy(b.tattach.aname, "vol\x1b");
      break;
    case TWALK:
    case TWALKX:
      b.twalk->fid = fid;
      b.twalk->newfid = newfid;
      b.twalk->nwname = 1;
      strcpy(b.twalk->wnames[0], "d");
      break;
    case TXATTRWALK:
      b.txattrwalk.fid = fid;
      b.txattrwalk.newfid = newfid;
      strcpy(b.txattrwalk.name, "user.w");
      break;
    case TXATTRCREATE:
      b.txattrcreate.fid = fid;
      strcpy(b.txattrcreate.name, "user.c");
      b.txattrcreate.attr_size = 3;
      break;
    case TLCREATE:
    case TLCREATEX:
      b.tlcreate.fid = fid;
      strcpy(b.tlcreate.name, "f");
      break;
    case TREADX:
    case TWRITEX:
      b.treadx->fid = fid;
      break;
    case TLINK:
      b.tlink.fid = fid;
      b.tlink.dfid = newfid;
      strcpy(b.tlink.name, "l");
      break;
    case TRENAMEAT:
      b.trenameat.olddirfid = fid;
      b.trenameat.newdirfid = newfid;
      strcpy(b.trenameat.oldname, "a");
      strcpy(b.trenameat.newname, "b");
      break;
    case TMKDIR:
      b.tmkdir.dfid = fid;
      strcpy(b.tmkdir.name, "m");
      break;
    default: {
      // TCLUNK, TREAD, TGETATTR, TSTATFS: the fid comes first.
      memcpy(b.raw, &fid, sizeof fid);
    }
  }
  return Encode(h.get());
}

// The server's answer to `type`.
FramePtr Answer(uint8_t type, uint16_t tag, const KOLMGlobalId& g) {
  uint8_t rtype = type == TWALK ? RWALKX : type == TLCREATE ? RLCREATEX : type + 1;
  P9CmdDescHolder h(rtype, tag);
  if (rtype == RWALKX) {
    h->body.rwalkx.nwqid = 1;
    P9SetGlobalId(h->body.rwalkx.globalId, g);
  } else if (rtype == RLCREATEX) {
    P9SetGlobalId(h->body.rlcreatex.globalId, g);
  } else if (rtype == RREAD) {
    h->body.rread.count = 0;
  }
  return Encode(h.get());
}

FramePtr Error(uint16_t tag, uint32_t ecode) {
  P9CmdDescHolder h(RLERROR, tag);
  h->body.rlerror.ecode = ecode;
  return Encode(h.get());
}

void Cut(KOLM9PFrame* f, uint8_t n) {
  if (n < f->len) f->len = n;
}

struct Harness {
  KOLM9PState shadow;
  KOLM9PServerState tags{kNumTags};
  std::set<uint16_t> used;  // model of the tags in use
  std::vector<uint16_t> unclaimed;
  std::set<std::vector<uint8_t>> sentGids;  // every global id a reply carried
  uint64_t seq = 0;
  FILE* sink = nullptr;

  void NoteGid(const KOLM9PFrame& reply) {
    if (reply.buf == nullptr || reply.len < P9_HEADER_SIZE) return;
    P9CmdDescHolder h(reply.buf[P9_TYPE_OFFSET]);
    P9Buff b;
    b.data = reply.buf + P9_TYPE_OFFSET;
    b.capacity = reply.len - P9_TYPE_OFFSET;
    b.pos = 0;
    if (P9Cmd_Deserialize(&b, h.get()) != TSK_OK) return;
    const uint8_t* g = nullptr;
    if (h->type == RWALKX) g = h->body.rwalkx.globalId;
    if (h->type == RLCREATEX) g = h->body.rlcreatex.globalId;
    if (g != nullptr) sentGids.insert(std::vector<uint8_t>(g, g + P9_GLOBAL_ID_SIZE));
  }

  // The lowest tag the model has free, or NOTAG.
  uint16_t LowestFree() const {
    for (uint16_t t = 0; t < kNumTags; t++) {
      if (!used.count(t)) return t;
    }
    return P9_NOTAG;
  }

  uint16_t Alloc() {
    uint16_t want = LowestFree();
    uint16_t tag = tags.AllocTag();
    Check(tag == want, "AllocTag differs from the lowest free tag of the model");
    if (tag != P9_NOTAG) used.insert(tag);
    return tag;
  }

  void Free(uint16_t tag) {
    bool want = used.erase(tag) != 0;
    Check(tags.FreeTag(tag) == want, "FreeTag answer differs from the model");
  }

  void Claim(std::vector<uint16_t> list) {
    P9CmdDescHolder h(TCLAIMTAGS, 0);
    h->body.tclaimtags->numtags = static_cast<uint32_t>(list.size());
    for (size_t i = 0; i < list.size(); i++) h->body.tclaimtags->tags[i] = list[i];
    FramePtr f = Encode(h.get());
    uint32_t want = 0;
    for (uint16_t t : list) want += static_cast<uint32_t>(used.erase(t));
    Check(tags.FreeFrameTags(f.get()) == want, "FreeFrameTags freed other tags than the model");
  }

  // One request through the connection's steps.
  void Pair(Input* in) {
    uint8_t type = kTypes[in->Byte() % sizeof kTypes];
    uint32_t fid = Fid(in->Byte());
    uint32_t newfid = Fid(in->Byte());
    uint8_t r = in->Byte();
    uint8_t cutReq = (r & 0x10) ? in->Byte() : 0xff;
    uint8_t cutRep = (r & 0x20) ? in->Byte() : 0xff;
    uint16_t tag = Alloc();
    if (tag == P9_NOTAG) {
      // Every tag waits for a claim: release them as an RCLAIMTAGS would.
      Claim(unclaimed);
      unclaimed.clear();
      tag = Alloc();
      if (tag == P9_NOTAG) return;
    }
    FramePtr req = Request(type, tag, fid, newfid);
    if (r & 0x10) Cut(req.get(), cutReq);
    tags.T2FMapInsert(tag, 0x100, seq++, req.get());

    int err = -1;
    bool pass = shadow.ValidateServerFrame(*req, &err);
    FramePtr rep;
    if (pass) {
      Check(err == 0, "a passed request has an errno");
      switch (r & 3) {
        case 1:
          rep = Error(tag, ENOENT);
          break;
        case 2:
          rep = Answer(type == TATTACH ? TCLUNK : TATTACH, tag, Gid(0));
          break;
        default:
          rep = Answer(type, tag, Gid(r >> 6));
      }
      if (r & 0x20) Cut(rep.get(), cutRep);
    } else {
      Check(err == 0 || err == EBADF || err == EINVAL || err == EIO, "an unexpected errno");
      Check(err != 0 || type == TCLUNK, "err 0 for a request other than TCLUNK");
      // The connection answers a refused request itself.
      rep = err == 0 ? Answer(TCLUNK, tag, Gid(0)) : Error(tag, static_cast<uint32_t>(err));
    }
    NoteGid(*rep);
    Check(shadow.UpdateOnRecv(*req, *rep) == 0, "UpdateOnRecv failed");

    uint16_t clientTag = 0;
    uint64_t s = 0;
    KOLM9PFrame* frame = nullptr;
    Check(tags.T2FMapLookupAndDelete(tag, &clientTag, &s, &frame), "the entry is gone");
    Check(frame == req.get() && clientTag == 0x100 && s == seq - 1, "the entry changed");
    if (KOLM9PUtil::OpNeedsClaimTags(type)) {
      unclaimed.push_back(tag);
      if (unclaimed.size() >= kMaxUnclaimed) {
        std::vector<uint16_t> list = unclaimed;
        // Now and then a damaged claim: a repeated and an out-of-range tag.
        if (r & 0x08) {
          list.push_back(list[0]);
          list.push_back(static_cast<uint16_t>(kNumTags + (r >> 4)));
        }
        Claim(list);
        unclaimed.clear();
      }
    } else {
      Free(tag);
    }
  }

  void RawStep(Input* in) {
    size_t n1 = 0, n2 = 0, n3 = 0;
    const uint8_t* b1 = in->Take(in->Byte(), &n1);
    FramePtr req = Raw(b1, n1);
    const uint8_t* b2 = in->Take(in->Byte(), &n2);
    FramePtr rep = Raw(b2, n2);
    int err = -1;
    shadow.ValidateServerFrame(*req, &err);
    Check(err == 0 || err == EBADF || err == EINVAL || err == EIO, "an unexpected errno (raw)");
    NoteGid(*rep);
    Check(shadow.UpdateOnRecv(*req, *rep) == 0, "UpdateOnRecv failed (raw)");
    // A TCLAIMTAGS body from the input; the model frees what it lists in use.
    const uint8_t* b3 = in->Take(in->Byte(), &n3);
    std::vector<uint8_t> claim(3 + n3);
    claim[0] = TCLAIMTAGS;
    memcpy(claim.data() + 3, b3, n3);
    FramePtr c = Raw(claim.data(), claim.size());
    P9CmdDescHolder h(TCLAIMTAGS);
    P9Buff b;
    b.data = c->buf + P9_TYPE_OFFSET;
    b.capacity = c->len - P9_TYPE_OFFSET;
    b.pos = 0;
    uint32_t want = 0;
    if (P9Cmd_Deserialize(&b, h.get()) == TSK_OK) {
      for (uint32_t i = 0; i < h->body.tclaimtags->numtags; i++) {
        want += static_cast<uint32_t>(used.erase(h->body.tclaimtags->tags[i]));
      }
    }
    Check(tags.FreeFrameTags(c.get()) == want, "FreeFrameTags (raw) differs from the model");
    // Unclaimed tags the input freed are no longer the harness's to claim.
    std::vector<uint16_t> still;
    for (uint16_t t : unclaimed) {
      if (used.count(t)) still.push_back(t);
    }
    unclaimed = still;
  }

  void TagStep(Input* in) {
    uint8_t t = in->Byte();
    if (t & 1) {
      uint16_t tag = static_cast<uint16_t>((t >> 1) % 40);
      Free(tag);
      std::vector<uint16_t> still;
      for (uint16_t u : unclaimed) {
        if (u != tag) still.push_back(u);
      }
      unclaimed = still;
    } else {
      // Held by nobody: the next claim or free of the input may release it.
      Alloc();
    }
    for (const auto& [fid, d] : shadow.fidDescMap) shadow.PrintFidDesc(fid);
    shadow.PrintFidDesc(KOLM9PUtil::kNoFid);
    shadow.DumpFidDescs(sink, 1);
  }

  void CheckInvariants() {
    uint32_t set = BitVector_CountSet(tags.tagBitmap);
    Check(tags.numFreeTags == kNumTags - set, "free count differs from the clear bits");
    Check(set == used.size(), "bitmap differs from the model");
    for (uint16_t t : used) Check(tags.TagInUse(t), "a model tag is not in use");
    Check(tags.t2fMap.empty(), "an entry outlived its reply");
    for (const auto& [fid, d] : shadow.fidDescMap) {
      Check(d != nullptr && d->fid == fid, "descriptor fid differs from its key");
      Check(!(d->isAttach && d->isWalk), "attach and walk at once");
      Check((d->attachReq != nullptr) == (d->isAttach != 0), "attach copy and flag disagree");
      Check(!d->attachReq || d->attachReq->fid == fid, "attach copy names another fid");
      Check((d->xattrWalkReq != nullptr) == (d->isXAttrWalk != 0), "xattrwalk copy and flag");
      Check(!d->xattrWalkReq || (d->xattrWalkReq->fid == fid && d->xattrWalkReq->newfid == fid),
            "xattrwalk copy names another fid");
      Check((d->xattrCreateReq != nullptr) == (d->isXAttrCreate != 0), "xattrcreate copy and flag");
      Check(!d->xattrCreateReq || d->xattrCreateReq->fid == fid,
            "xattrcreate copy names another fid");
      if (d->isWalk) {
        uint8_t g[P9_GLOBAL_ID_SIZE];
        P9SetGlobalId(g, d->globalId);
        Check(sentGids.count(std::vector<uint8_t>(g, g + sizeof g)) != 0,
              "a walked fid with a global id no reply carried");
      }
      Check(d->isValid <= 1, "isValid is not a flag");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KOLMFuzzQuietLog();
  static FILE* sink = fopen("/dev/null", "w");
  Harness h;
  h.shadow.name = "fuzz";
  h.sink = sink;
  Input in(data, size);
  while (!in.Empty()) {
    uint8_t op = in.Byte();
    switch (op % 4) {
      case 0:
      case 1:
        h.Pair(&in);
        break;
      case 2:
        h.RawStep(&in);
        break;
      default:
        h.TagStep(&in);
    }
    h.CheckInvariants();
  }
  h.shadow.Reset();
  Check(h.shadow.fidDescMap.empty(), "Reset left descriptors");
  return 0;
}
