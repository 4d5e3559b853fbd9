/*
 * Builds ready-to-send 9P frames. Each generator checks what could overflow or be refused, chooses
 * a buffer capacity and passes Build a callback that fills the descriptor; Build then encodes it,
 * so the returned frame holds both the fields and the bytes. A null result means the input or the
 * codec refused the message. No state is shared between calls. The last function separately
 * classifies request types by whether they need claimed tags.
 */
#include "kolm/p9/wire/p9_frame_builders.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/runtime/clock.h"

namespace KOLM9PUtil {

namespace {

// In octal these modes are 040755 and 0100755: a directory and a regular file, both with
// permissions 0755.
constexpr uint32_t kDirMode = 0x41ED;
constexpr uint32_t kFileMode = 0x81ED;
constexpr uint32_t kAtRemoveDir = 0x200;

// A frame of `capacity` bytes holding the message `fill` describes; null
// when the codec refuses it.
FramePtr Build(uint8_t type, uint16_t tag, uint32_t capacity,
               const std::function<void(P9CmdDesc* desc)>& fill) {
  auto frame = std::make_unique<KOLM9PFrame>();
  frame->InitForOp(type);
  P9CmdDesc* desc = &frame->desc;
  // A body such as twalk is reached through a pointer kept in desc->body, so clearing desc->body
  // here would lose it; the allocation is cleared instead. Either way, fields that fill leaves
  // alone are encoded as zero.
  if (desc->bodyAlloc != nullptr) {
    std::memset(desc->bodyAlloc, 0, desc->bodyAllocSize);
  } else {
    std::memset(&desc->body, 0, sizeof desc->body);
  }
  // Must follow InitForOp, which sets the tag to NOTAG.
  desc->tag = tag;
  // Empty passes no callback, and calling an empty std::function throws.
  if (fill) {
    fill(desc);
  }
  frame->Alloc(capacity);
  if (frame->Serialize(nullptr) != TSK_OK) {
    return nullptr;
  }
  frame->rcvTime = KOLMGetTimeSteady();
  return frame;
}

// Copies a name into a fixed field; false for one over kMaxNameLength bytes.
bool CopyName(char (&field)[P9_NAME_SIZE], const char* name) {
  // The scan stops after P9_NAME_SIZE bytes, however long the name is. A null name is stored as an
  // empty one.
  const size_t len = name != nullptr ? P9Strlen(name, P9_NAME_SIZE) : 0;
  if (len > kMaxNameLength) {
    return false;
  }
  if (len != 0) {
    std::memcpy(field, name, len);
  }
  field[len] = '\0';
  return true;
}

// Applies the same limit as CopyName. The generators call it before Build because their callbacks
// cannot report failure and ignore CopyName's result, so the two checks must stay in step.
bool NameFits(const char* name) {
  return name == nullptr || P9Strlen(name, P9_NAME_SIZE) <= kMaxNameLength;
}

uint32_t NameLength(const char* name) {
  return name != nullptr ? static_cast<uint32_t>(P9Strlen(name, P9_NAME_SIZE)) : 0;
}

FramePtr Empty(uint8_t type, uint16_t tag, uint32_t capacity) {
  return Build(type, tag, capacity, nullptr);
}

}  // namespace

// The longest frame, with a 255-byte name, takes 7 + 4 + 2 + 255 + 8 + 4 = 280 bytes, within the
// 400 reserved.
FramePtr GenerateTXAttrCreate(uint16_t tag, uint32_t fid, uint64_t size, bool create, bool replace,
                              const char* name) {
  if (!NameFits(name)) {
    return nullptr;
  }
  return Build(TXATTRCREATE, tag, 400, [&](P9CmdDesc* d) {
    d->body.txattrcreate.fid = fid;
    CopyName(d->body.txattrcreate.name, name);
    d->body.txattrcreate.attr_size = size;
    // Same bits as the flags of setxattr: create alone is 1, replace alone is 2, and 0 accepts the
    // attribute whether or not it exists.
    d->body.txattrcreate.flags = (create ? 1u : 0u) | (replace ? 2u : 0u);
  });
}

FramePtr GenerateTXAttrWalk(uint16_t tag, uint32_t fid, uint32_t newfid, const char* name) {
  if (!NameFits(name)) {
    return nullptr;
  }
  // 256 bytes, or what a long name needs.
  const uint32_t capacity = std::max<uint32_t>(256, 17 + NameLength(name));
  // The 17 bytes are the header (7), two fids (8) and the name's count (2). Names up to 239 bytes
  // fit in 256; one of 255 needs 272.
  return Build(TXATTRWALK, tag, capacity, [&](P9CmdDesc* d) {
    d->body.txattrwalk.fid = fid;
    d->body.txattrwalk.newfid = newfid;
    CopyName(d->body.txattrwalk.name, name);
  });
}

FramePtr GenerateTReadlink(uint16_t tag, uint32_t fid) {
  return Build(TREADLINK, tag, 64, [&](P9CmdDesc* d) { d->body.treadlink.fid = fid; });
}

// The capacity is fixed, so unlike GenerateTRead this reserves no room for count bytes of reply
// data.
FramePtr GenerateTReadDir(uint16_t tag, uint32_t fid, uint64_t offset, uint32_t count) {
  return Build(TREADDIR, tag, 128, [&](P9CmdDesc* d) {
    d->body.treaddir.fid = fid;
    d->body.treaddir.offset = offset;
    d->body.treaddir.count = count;
  });
}

// Here and in GenerateTWrite fid comes before tag, the reverse of the other generators that take
// both; swapped arguments still convert implicitly.
FramePtr GenerateTRead(uint32_t fid, uint16_t tag, uint64_t offset, uint32_t count) {
  // Keeps count + 128 within 32 bits: a count of UINT32_MAX - 127 would wrap to a capacity of 0.
  if (count > UINT32_MAX - 128) {
    return nullptr;
  }
  // Room for the reply's data as well.
  return Build(TREAD, tag, count + 128, [&](P9CmdDesc* d) {
    d->body.tread.fid = fid;
    d->body.tread.offset = offset;
    d->body.tread.count = count;
  });
}

FramePtr GenerateTWrite(uint32_t fid, uint16_t tag, uint64_t offset, uint32_t count,
                        const uint8_t* data) {
  if (count > UINT32_MAX - 128) {
    return nullptr;
  }
  // The fields before the data take 23 bytes, so a 4096-byte write fills 4119 of 4224.
  return Build(TWRITE, tag, count + 128, [&](P9CmdDesc* d) {
    d->body.twrite.fid = fid;
    d->body.twrite.offset = offset;
    d->body.twrite.count = count;
    // Borrowed, not copied: Serialize copies the bytes into the frame before Build returns, so
    // data need only live through this call. Afterwards the pointer in desc still refers to the
    // caller's memory.
    d->body.twrite.data = data;
  });
}

FramePtr GenerateTAttach(const ZARNUUID& root, uint32_t fid, bool management) {
  return Build(TATTACH, P9_NOTAG, 1024, [&](P9CmdDesc* d) {
    d->body.tattach.fid = fid;
    // No authentication fid is offered with the attach.
    d->body.tattach.afid = kNoFid;
    const KOLMUUIDText text(root);
    snprintf(d->body.tattach.aname, sizeof d->body.tattach.aname, "%s:%s", text.text,
             management ? "management" : "default");
    d->body.tattach.n_uname = 0;
  });
}

FramePtr GenerateTMkdir(uint16_t tag, uint32_t dfid, const char* name) {
  if (!NameFits(name)) {
    return nullptr;
  }
  return Build(TMKDIR, tag, 512, [&](P9CmdDesc* d) {
    d->body.tmkdir.dfid = dfid;
    CopyName(d->body.tmkdir.name, name);
    d->body.tmkdir.mode = kDirMode;
    d->body.tmkdir.gid = 0;
  });
}

FramePtr GenerateTWalk(uint16_t tag, uint32_t fid, uint32_t newfid, const char* name) {
  if (!NameFits(name)) {
    return nullptr;
  }
  return Build(TWALK, tag, 512, [&](P9CmdDesc* d) {
    d->body.twalk->fid = fid;
    d->body.twalk->newfid = newfid;
    // A null or empty name sends a walk of zero elements, which in 9P makes newfid a second handle
    // on the file fid refers to.
    if (NameLength(name) != 0) {
      d->body.twalk->nwname = 1;
      CopyName(d->body.twalk->wnames[0], name);
    } else {
      d->body.twalk->nwname = 0;
    }
  });
}

FramePtr GenerateTVersion(uint32_t protocol, uint32_t msize) {
  // The range is checked before the cast, so P9ProtocolName is not called with a value above XRS.
  const char* version = protocol <= static_cast<uint32_t>(P9Protocol::XRS)
                            ? P9ProtocolName(static_cast<P9Protocol>(protocol))
                            : "unknown-9p-protocol";
  return Build(TVERSION, P9_NOTAG, 64, [&](P9CmdDesc* d) {
    d->body.tversion.msize = msize;
    snprintf(d->body.tversion.version, P9_VERSION_SIZE, "%s", version);
  });
}

FramePtr GenerateRVersion(const P9CmdTVersion& request, uint16_t tag) {
  return Build(RVERSION, tag, 128, [&](P9CmdDesc* d) {
    // The reply lowers the offer but does not raise it: 1048576 becomes 65536, while 8192 stays
    // 8192.
    d->body.tversion.msize = request.msize <= 65536 ? request.msize : 65536;
    // Counting at most P9_VERSION_SIZE - 1 bytes leaves room for the NUL even when the request's
    // array has none.
    const size_t len = P9Strlen(request.version, P9_VERSION_SIZE - 1);
    std::memcpy(d->body.tversion.version, request.version, len);
    d->body.tversion.version[len] = '\0';
  });
}

FramePtr GenerateRSetRootMCS(uint16_t tag) { return Empty(RSETROOTMCSUUID, tag, 16); }

FramePtr GenerateRShmMap(uint16_t tag) { return Empty(RSHMMAP, tag, 16); }

FramePtr GenerateRShmUnmap(uint16_t tag) { return Empty(RSHMUNMAP, tag, 16); }

FramePtr GenerateRFlush(uint16_t tag) { return Empty(RFLUSH, tag, 8); }

FramePtr GenerateTFSync(uint16_t tag, uint32_t fid) {
  return Build(TFSYNC, tag, 16, [&](P9CmdDesc* d) { d->body.tfsync.fid = fid; });
}

FramePtr GenerateRLError(uint16_t tag, uint32_t errnoValue) {
  return Build(RLERROR, tag, 16, [&](P9CmdDesc* d) { d->body.rlerror.ecode = errnoValue; });
}

// tag identifies the flush itself; oldtag names the earlier request it cancels.
FramePtr GenerateTFlush(uint16_t tag, uint16_t oldtag) {
  return Build(TFLUSH, tag, 16, [&](P9CmdDesc* d) { d->body.tflush.oldtag = oldtag; });
}

FramePtr GenerateTClaimTags(const std::vector<uint16_t>& tags) {
  // Checked before the count is narrowed to 32 bits and used to index the body's tags array. An
  // empty list is accepted and sends numtags 0.
  if (tags.size() > P9_MAX_CLAIM_TAGS) {
    return nullptr;
  }
  const auto n = static_cast<uint32_t>(tags.size());
  // Two bytes per tag plus 16 for the header and count: 10 tags reserve 36 bytes.
  return Build(TCLAIMTAGS, P9_NOTAG, 2 * n + 16, [&](P9CmdDesc* d) {
    d->body.tclaimtags->numtags = n;
    for (uint32_t i = 0; i < n; i++) {
      d->body.tclaimtags->tags[i] = tags[i];
    }
  });
}

FramePtr GenerateTUnlink(uint32_t dirfid, bool rmdir, const char* name) {
  if (!NameFits(name)) {
    return nullptr;
  }
  // The fixed fields take 17 bytes, so the 32 spare bytes suffice for any name that passed the
  // check.
  return Build(TUNLINKAT, P9_NOTAG, NameLength(name) + 32, [&](P9CmdDesc* d) {
    d->body.tunlinkat.dirfid = dirfid;
    CopyName(d->body.tunlinkat.name, name);
    // As with unlinkat, the flag selects removing a directory rather than a file.
    d->body.tunlinkat.flags = rmdir ? kAtRemoveDir : 0;
  });
}

// In 9P, fid names the parent directory when this is sent and the newly opened file once it
// succeeds.
FramePtr GenerateTLCreate(uint32_t fid, const char* name) {
  if (!NameFits(name)) {
    return nullptr;
  }
  return Build(TLCREATE, P9_NOTAG, NameLength(name) + 32, [&](P9CmdDesc* d) {
    d->body.tlcreate.fid = fid;
    CopyName(d->body.tlcreate.name, name);
    d->body.tlcreate.flags = 0;
    d->body.tlcreate.mode = kFileMode;
    d->body.tlcreate.gid = 0;
  });
}

FramePtr GenerateTClunk(uint16_t tag, uint32_t fid) {
  return Build(TCLUNK, tag, 16, [&](P9CmdDesc* d) { d->body.tclunk.fid = fid; });
}

FramePtr GenerateRClunk(uint16_t tag) { return Empty(RCLUNK, tag, 16); }

// Lists the exempt types; anything else, including a type added later, returns true until it is
// listed here. TREAD is exempt, for example, while TMKDIR and TFSYNC are not.
bool OpNeedsClaimTags(uint8_t type) {
  switch (type) {
    case TSTATFS:
    case TLOPEN:
    case TREADLINK:
    case TGETATTR:
    case TXATTRWALK:
    case TREADDIR:
    case TWALKX:
    case TCLAIMTAGS:
    case TREADX:
    case TWRITEX:
    case TVERSION:
    case TATTACH:
    case TFLUSH:
    case TWALK:
    case TREAD:
    case TWRITE:
    case TCLUNK:
      return false;
    default:
      return true;
  }
}

}  // namespace KOLM9PUtil
