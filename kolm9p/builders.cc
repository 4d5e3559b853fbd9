/*
 * Turns file operations on a remote volume into 9P requests and unpacks the replies. Nearly all
 * builders go through Exchange, which allocates the request, sends it, lets a callback copy
 * results out of the reply and frees both frames. The version exchange belongs first: it stores
 * the msize that later bounds readdir counts and read and write chunks. Attach then obtains the
 * root's qid and reads its global id through the same xattr and read path that callers use. Fids
 * name objects on the server, so a fid the server has accepted is clunked before its number is
 * freed.
 */
#include "kolm9p/builders.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kModeTypeBits = 0xf000;
constexpr uint32_t kModeDir = 0x4000;
constexpr uint32_t kModeReg = 0x8000;
// Tested by create alone. Type values such as 0x4000 (directory), 0x2000 (character device) and
// 0xa000 (symlink) each hit one of these bits, while 0x8000 (regular) does not, so only a regular
// or absent type gets past.
constexpr uint32_t kCreateRefusedBits = 0x7000;
constexpr uint64_t kGetAttrMask = 0x3fff;
constexpr const char* kVersion = "9P2000.X";
constexpr size_t kGlobalIdBuf = 80;

// Passes on the caller's return address, so the heap is given the place that wanted the memory and
// not this wrapper.
void* HeapAlloc(size_t size) {
  return tsk_HeapAllocWithRA(kolm9p.heapID, size, __builtin_return_address(0));
}

void HeapFree(void* mem) { tsk_HeapFree(kolm9p.heapID, mem); }

// A null source becomes an empty string. A source that does not fit is cut to size - 1 bytes
// without an error, and the result is terminated: with size 8, "snapshot1" is stored as "snapsho".
void CopyName(char* dst, size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// A null out means the caller does not want the qid, which lets the builders pass their optional
// argument straight through.
void SetQid(KOLM9PQid* out, const P9Qid& qid) {
  if (out != nullptr) {
    out->path = qid.path;
    out->version = qid.version;
    out->type = qid.type;
  }
}

// One exchange: a request frame of `type` and `capacity` that `fill` sets,
// the reply to `use` on success. Both frames are freed.
template <typename Fill, typename Use>
TSK_ReturnStatus Exchange(KOLM9PVolume* volume, uint8_t type, uint32_t capacity, Fill fill,
                          Use use) {
  KOLM9PCmdFrame* request = KOLM9PFrameAllocWithOp(capacity, type);
  if (request == nullptr) {
    return KOLM9P_STATUS_NO_MEMORY_TASK;
  }
  // The descriptor is filled before serializing, so pointers placed in it, such as the data of a
  // write, must stay valid until the send returns.
  fill(&request->desc);
  KOLM9PCmdFrame* reply = nullptr;
  TSK_ReturnStatus status = KOLM9PCmdSerializeAndSend(volume, request, &reply);
  // The callback sees the reply only when the send succeeded, and its own status becomes the
  // result, so it can still turn a well-formed reply into a failure. It must copy what it needs:
  // the reply is freed right after it returns.
  if (status == TSK_OK) {
    status = use(&reply->desc, reply);
  }
  KOLM9PFrameFree(reply);
  KOLM9PFrameFree(request);
  return status;
}

// For requests whose reply carries nothing but success or failure.
template <typename Fill>
TSK_ReturnStatus Exchange(KOLM9PVolume* volume, uint8_t type, uint32_t capacity, Fill fill) {
  return Exchange(volume, type, capacity, fill,
                  [](const P9CmdDesc*, KOLM9PCmdFrame*) { return TSK_OK; });
}

// Reads msize without the volume's lock; the acquire load pairs with the release store in the
// version exchange. Zero means no size has been stored yet, and the largest size is assumed then.
uint32_t NegotiatedMsize(const KOLM9PVolume* volume) {
  uint32_t msize = __atomic_load_n(&volume->msize, __ATOMIC_ACQUIRE);
  return msize == 0 ? KOLM9P_MAX_MSIZE : msize;
}

// The element's memory, machine addresses mapped.
uint8_t* ElemAddr(const KOLM9PSgArray* sg, const KOLM9PSgElem& e) {
  if (sg->addrType == KOLM9P_SG_MACHINE_ADDR) {
    return static_cast<uint8_t*>(tsk_MA2VA(e.addr));
  }
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(e.addr));
}

}  // namespace

// Offers the largest msize and this client's protocol string, then keeps the smaller of the two
// sides' sizes. On failure the volume's msize and protocol stay as they were.
TSK_ReturnStatus KOLM9PVolumeSendAndValidateVersion(KOLM9PVolume* volume) {
  TSK_ReturnStatus status = Exchange(
      volume, TVERSION, 128,
      [](P9CmdDesc* d) {
        d->body.tversion.msize = KOLM9P_MAX_MSIZE;
        CopyName(d->body.tversion.version, sizeof(d->body.tversion.version), kVersion);
      },
      [&](const P9CmdDesc* d, KOLM9PCmdFrame*) {
        uint32_t msize = d->body.tversion.msize;
        KOLM9P_LOG("%s: RVERSION: msize: %u version: '%s'\n", volume->locatorText, msize,
                   d->body.tversion.version);
        // Frames are never larger than asked for; one too small to carry
        // data past the read and write headers is refused.
        msize = std::min(msize, KOLM9P_MAX_MSIZE);
        // Checked before anything is stored, because KOLM9PVolumeSendRWOne subtracts its header
        // overhead from msize in unsigned arithmetic: a smaller value would wrap to a huge chunk
        // size.
        if (msize < KOLM9P_MIN_MSIZE) {
          return TSK_BAD_PARAM;
        }
        tsk_SpinlockLock(volume->lock);
        CopyName(volume->protocol, sizeof(volume->protocol), d->body.tversion.version);
        __atomic_store_n(&volume->msize, msize, __ATOMIC_RELEASE);
        tsk_SpinlockUnlock(volume->lock);
        return TSK_OK;
      });
  if (status != TSK_OK) {
    KOLM9P_LOG("%s: SendVersion: %s\n", volume->locatorText, tsk_StatusToString(status));
  }
  return status;
}

// Binds a new fid to the volume's root and succeeds only if the root's global id can also be read,
// parsed and entered in the qid map. The name to attach to comes from the locator: its text when
// it has a volume UUID, otherwise the management volume of its root UUID.
TSK_ReturnStatus KOLM9PVolumeSendAttach(KOLM9PVolume* volume) {
  uint32_t fid = KOLM9PVolumeFidAlloc(volume);
  if (fid == KOLM9P_NO_FID) {
    KOLM9P_WARN("%s: failed to attach: %s\n", volume->locatorText,
                tsk_StatusToString(KOLM9P_STATUS_NO_FID));
    return KOLM9P_STATUS_NO_FID;
  }
  char aname[P9_NAME_SIZE];
  static const ZARNUUID kZero{};
  if (std::memcmp(&volume->locator.volUUID, &kZero, sizeof(kZero)) != 0) {
    CopyName(aname, sizeof(aname), volume->locatorText);
    // The server reads a missing snapshot as the live volume and "~-1" as a
    // snapshot of that id: a locator without one goes without its suffix.
    char* tilde = std::strrchr(aname, '~');
    if (volume->locator.snapshotId < 0 && tilde != nullptr) {
      *tilde = '\0';
    }
  } else {
    // Prints the UUID bytes in memory order, grouped 4-2-2-2-6, in front of the management
    // volume's name.
    const auto* u = reinterpret_cast<const uint8_t*>(&volume->locator.rootUUID);
    std::snprintf(aname, sizeof(aname),
                  "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%"
                  "02hhx%02hhx%02hhx%02hhx:management~-1",
                  u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12],
                  u[13], u[14], u[15]);
  }
  P9Qid root{};
  TSK_ReturnStatus status = Exchange(
      volume, TATTACH, 1024,
      [&](P9CmdDesc* d) {
        std::memset(&d->body.tattach, 0, sizeof(d->body.tattach));
        d->body.tattach.fid = fid;
        // In 9P an afid of "no fid" tells the server that no authentication exchange came before
        // this attach.
        d->body.tattach.afid = KOLM9P_NO_FID;
        CopyName(d->body.tattach.aname, sizeof(d->body.tattach.aname), aname);
        d->body.tattach.n_uname = 0;
      },
      [&](const P9CmdDesc* d, KOLM9PCmdFrame*) {
        // Copied out here because the reply frame is gone once Exchange returns.
        root = d->body.rattach.qid;
        return TSK_OK;
      });
  if (status == TSK_OK) {
    volume->rootQidPath = root.path;
    volume->rootQidVersion = root.version;
    volume->rootQidType = root.type;
    char value[kGlobalIdBuf];
    // The read is given one byte less than the buffer, so at least the last byte stays zero and
    // the warnings below can print the value as a string, whatever the server sent.
    std::memset(value, 0, sizeof(value));
    size_t length = 0;
    status = KOLM9PVolumeGetFileXattr(volume, fid, KOLM9P_GLOBALID_XATTR, value, sizeof(value) - 1,
                                      &length);
    KOLMGlobalId id;
    if (status != TSK_OK) {
      KOLM9P_WARN("%s: Failed to get objid for fid=%d: %s\n", volume->locatorText,
                  static_cast<int>(fid), tsk_StatusToString(status));
    } else if (length != KOLMGlobalId::kTextLength) {
      KOLM9P_WARN("%s: fid=%d: expected xattrLen=%zu but was %zu\n", volume->locatorText,
                  static_cast<int>(fid), KOLMGlobalId::kTextLength, length);
      status = TSK_BAD_PARAM;
    } else if (id.FromString(std::string_view(value, length)) != TSK_OK) {
      KOLM9P_WARN("Failed to parse globalId '%s'\n", value);
      KOLM9P_WARN("%s: Failed to parse globalId '%s'\n", volume->locatorText, value);
      status = TSK_FAILURE;
    } else {
      volume->rootGlobalId = id;
      status = KOLM9PVolumeQidMapInsertKey(volume, root.path, fid, id);
    }
    if (status != TSK_OK) {
      KOLM9PVolumeSendClunk(volume, fid);
    }
  }
  if (status != TSK_OK) {
    KOLM9P_WARN("%s: failed to attach: %s\n", volume->locatorText, tsk_StatusToString(status));
  }
  return status;
}

// Walks to the "globalid" entry and keeps its fid and id on the volume for later use. Only a
// locator without a volume UUID is accepted, the same kind for which attach picks the management
// volume.
TSK_ReturnStatus KOLM9PVolumeSetupGlobalId(KOLM9PVolume* volume) {
  static const ZARNUUID kZero{};
  if (std::memcmp(&volume->locator.volUUID, &kZero, sizeof(kZero)) != 0) {
    KOLM9P_LOG("%s: failed to use globalId.\n", volume->locatorText);
    return TSK_BAD_PARAM;
  }
  uint32_t fid = KOLM9PVolumeFidAlloc(volume);
  if (fid == KOLM9P_NO_FID) {
    return KOLM9PVolumeNoFidStatus(volume);
  }
  KOLM9PQid qid{};
  KOLMGlobalId id;
  TSK_ReturnStatus status = Exchange(
      volume, TWALKX, 256,
      [&](P9CmdDesc* d) {
        d->body.twalk->fid = 0;
        d->body.twalk->newfid = fid;
        d->body.twalk->nwname = 1;
        CopyName(d->body.twalk->wnames[0], P9_NAME_SIZE, "globalid");
      },
      [&](const P9CmdDesc* d, KOLM9PCmdFrame*) {
        if (d->body.rwalkx.nwqid < 1) {
          return TSK_NOT_FOUND;
        }
        SetQid(&qid, d->body.rwalkx.wqids[0]);
        id = P9GetGlobalId(d->body.rwalkx.globalId);
        return TSK_OK;
      });
  if (status == TSK_OK) {
    // The fid is entered in the qid map before it is published on the volume, so whoever finds it
    // there can also find it by its qid path.
    status = KOLM9PVolumeQidMapInsertKey(volume, qid.path, fid, id);
    if (status != TSK_OK) {
      // The walk succeeded, so the server holds this fid and has to be told to drop it. A failed
      // walk skips this and goes straight to freeing the number below.
      KOLM9PVolumeSendClunk(volume, fid);
    } else {
      // Fid and id are set under one lock hold, so a reader that takes the lock never sees one
      // without the other.
      tsk_SpinlockLock(volume->lock);
      volume->globalIdDirFid = fid;
      volume->globalIdDirId = id;
      tsk_SpinlockUnlock(volume->lock);
    }
  }
  if (status != TSK_OK) {
    KOLM9PVolumeFidFree(volume, fid);
  }
  return status;
}

// Looks up one name below fid and binds newfid to the result. On failure qid, if given, is left
// zeroed, but globalId is left untouched.
TSK_ReturnStatus KOLM9PVolumeSendWalk(KOLM9PVolume* volume, uint32_t fid, uint32_t newfid,
                                      const char* name, KOLM9PQid* qid, KOLMGlobalId* globalId) {
  if (qid != nullptr) {
    *qid = KOLM9PQid{};
  }
  return Exchange(
      volume, TWALKX, 288,
      [&](P9CmdDesc* d) {
        d->body.twalk->fid = fid;
        d->body.twalk->newfid = newfid;
        d->body.twalk->nwname = 1;
        CopyName(d->body.twalk->wnames[0], P9_NAME_SIZE, name);
      },
      [&](const P9CmdDesc* d, KOLM9PCmdFrame*) {
        // A walk reports how many names it resolved, so a successful reply with no qid still means
        // that the name was not found.
        if (d->body.rwalkx.nwqid < 1) {
          return TSK_NOT_FOUND;
        }
        SetQid(qid, d->body.rwalkx.wqids[0]);
        if (globalId != nullptr) {
          *globalId = P9GetGlobalId(d->body.rwalkx.globalId);
        }
        return TSK_OK;
      });
}

// A walk of zero names makes newfid a second handle on the object fid stands for. Nothing is
// looked up, so the reply needs no unpacking.
TSK_ReturnStatus KOLM9PVolumeSendCloneFid(KOLM9PVolume* volume, uint32_t fid, uint32_t newfid) {
  return Exchange(volume, TWALK, 32, [&](P9CmdDesc* d) {
    d->body.twalk->fid = fid;
    d->body.twalk->newfid = newfid;
    d->body.twalk->nwname = 0;
  });
}

// Both outputs are optional and are zeroed before the send, so after a failure they hold zeros and
// not old values.
TSK_ReturnStatus KOLM9PVolumeSendGetAttr(KOLM9PVolume* volume, uint32_t fid, P9ObjectAttr* attr,
                                         KOLM9PQid* qid) {
  if (attr != nullptr) {
    std::memset(attr, 0, sizeof(*attr));
  }
  if (qid != nullptr) {
    *qid = KOLM9PQid{};
  }
  return Exchange(
      volume, TGETATTR, 32,
      [&](P9CmdDesc* d) {
        d->body.tgetattr.fid = fid;
        d->body.tgetattr.request_mask = kGetAttrMask;
      },
      [&](const P9CmdDesc* d, KOLM9PCmdFrame*) {
        if (attr != nullptr) {
          std::memcpy(attr, &d->body.rgetattr.attr, sizeof(*attr));
        }
        SetQid(qid, d->body.rgetattr.qid);
        return TSK_OK;
      });
}

// The attributes are sent whole; the valid mask tells the server which of them to apply.
TSK_ReturnStatus KOLM9PVolumeSendSetAttr(KOLM9PVolume* volume, uint32_t fid, uint32_t valid,
                                         const P9ObjectAttr& attr) {
  return Exchange(volume, TSETATTR, 128, [&](P9CmdDesc* d) {
    d->body.tsetattr.fid = fid;
    d->body.tsetattr.valid = valid;
    std::memcpy(&d->body.tsetattr.attr, &attr, sizeof(attr));
  });
}

TSK_ReturnStatus KOLM9PVolumeSendStatfs(KOLM9PVolume* volume, uint32_t fid, P9FSAttr* stats) {
  std::memset(stats, 0, sizeof(*stats));
  return Exchange(
      volume, TSTATFS, 16, [&](P9CmdDesc* d) { d->body.tstatfs.fid = fid; },
      [&](const P9CmdDesc* d, KOLM9PCmdFrame*) {
        std::memcpy(stats, &d->body.rstatfs, sizeof(*stats));
        return TSK_OK;
      });
}

TSK_ReturnStatus KOLM9PVolumeSendFsync(KOLM9PVolume* volume, uint32_t fid) {
  return Exchange(volume, TFSYNC, 16, [&](P9CmdDesc* d) { d->body.tfsync.fid = fid; });
}

// Sends without Exchange because the entries stay inside the reply frame, which Exchange would
// free. On success the caller owns *reply and must release it with KOLM9PFrameFree once it has
// read the entries.
TSK_ReturnStatus KOLM9PVolumeSendReaddir(KOLM9PVolume* volume, uint32_t fid, uint64_t offset,
                                         KOLM9PCmdFrame** reply) {
  *reply = nullptr;
  KOLM9PCmdFrame* request = KOLM9PFrameAllocWithOp(32, TREADDIR);
  if (request == nullptr) {
    return KOLM9P_STATUS_NO_MEMORY_TASK;
  }
  request->desc.body.treaddir.fid = fid;
  request->desc.body.treaddir.offset = offset;
  // The reply's header and count keep the whole frame within msize.
  request->desc.body.treaddir.count = NegotiatedMsize(volume) - 11;
  TSK_ReturnStatus status = KOLM9PCmdSerializeAndSend(volume, request, reply);
  KOLM9PFrameFree(request);
  return status;
}

// The target is cut to fit and stays terminated: with bufSize 8, "/usr/local" comes back as
// "/usr/lo", still with TSK_OK. A bufSize of 0 only tells whether the link can be read.
TSK_ReturnStatus KOLM9PVolumeSendReadlink(KOLM9PVolume* volume, uint32_t fid, char* buf,
                                          size_t bufSize) {
  std::memset(buf, 0, bufSize);
  return Exchange(
      volume, TREADLINK, 16, [&](P9CmdDesc* d) { d->body.treadlink.fid = fid; },
      [&](const P9CmdDesc* d, KOLM9PCmdFrame*) {
        if (bufSize != 0) {
          std::snprintf(buf, bufSize, "%s", d->body.rreadlink->target);
        }
        return TSK_OK;
      });
}

TSK_ReturnStatus KOLM9PVolumeSendMkdir(KOLM9PVolume* volume, uint32_t dfid, uint32_t gid,
                                       uint32_t mode, const char* name, KOLM9PQid* qid) {
  if (qid != nullptr) {
    *qid = KOLM9PQid{};
  }
  // The caller passes permissions only, since the directory type is added below: 0755 is sent as
  // 0x41ed. Even a mode that already says directory is refused. Setuid, setgid and sticky lie
  // below these bits and pass.
  if ((mode & kModeTypeBits) != 0) {
    KOLM9P_LOG("%s: TMKDIR: fid=%d name='%s' with mode=0x%x is not supported\n",
               volume->locatorText, static_cast<int>(dfid), name, mode);
    return TSK_NOT_SUPPORTED;
  }
  return Exchange(
      volume, TMKDIR, 288,
      [&](P9CmdDesc* d) {
        d->body.tmkdir.dfid = dfid;
        CopyName(d->body.tmkdir.name, P9_NAME_SIZE, name);
        d->body.tmkdir.mode = mode | kModeDir;
        d->body.tmkdir.gid = gid;
      },
      [&](const P9CmdDesc* d, KOLM9PCmdFrame*) {
        SetQid(qid, d->body.rmkdir.qid);
        return TSK_OK;
      });
}

TSK_ReturnStatus KOLM9PVolumeSendMknod(KOLM9PVolume* volume, uint32_t dfid, const char* name,
                                       uint32_t mode, uint32_t major, uint32_t minor, uint32_t gid,
                                       KOLM9PQid* qid) {
  if (qid != nullptr) {
    *qid = KOLM9PQid{};
  }
  return Exchange(
      volume, TMKNOD, 288,
      [&](P9CmdDesc* d) {
        d->body.tmknod.dfid = dfid;
        CopyName(d->body.tmknod.name, P9_NAME_SIZE, name);
        // Unlike mkdir and create, the mode goes out unchanged, so the caller must include the
        // file type that major and minor belong to.
        d->body.tmknod.mode = mode;
        d->body.tmknod.major = major;
        d->body.tmknod.minor = minor;
        d->body.tmknod.gid = gid;
      },
      [&](const P9CmdDesc* d, KOLM9PCmdFrame*) {
        SetQid(qid, d->body.rmknod.qid);
        return TSK_OK;
      });
}

TSK_ReturnStatus KOLM9PVolumeSendCreate(KOLM9PVolume* volume, uint32_t fid, uint32_t gid,
                                        uint32_t mode, const char* name, KOLM9PQid* qid,
                                        KOLMGlobalId* globalId) {
  if (qid != nullptr) {
    *qid = KOLM9PQid{};
  }
  if ((mode & kCreateRefusedBits) != 0) {
    return TSK_NOT_SUPPORTED;
  }
  return Exchange(
      volume, TLCREATEX, 288,
      [&](P9CmdDesc* d) {
        d->body.tlcreate.fid = fid;
        CopyName(d->body.tlcreate.name, P9_NAME_SIZE, name);
        d->body.tlcreate.flags = 0;
        // The type is normalized to regular: both 0644 and 0x81a4 are sent as 0x81a4.
        d->body.tlcreate.mode = (mode & ~kModeTypeBits) | kModeReg;
        d->body.tlcreate.gid = gid;
      },
      [&](const P9CmdDesc* d, KOLM9PCmdFrame*) {
        SetQid(qid, d->body.rlcreatex.qid);
        if (globalId != nullptr) {
          *globalId = P9GetGlobalId(d->body.rlcreatex.globalId);
        }
        return TSK_OK;
      });
}

TSK_ReturnStatus KOLM9PVolumeSendSymlink(KOLM9PVolume* volume, uint32_t dfid, const char* name,
                                         const char* target, uint32_t gid) {
  return Exchange(volume, TSYMLINK, 544, [&](P9CmdDesc* d) {
    d->body.tsymlink->fid = dfid;
    CopyName(d->body.tsymlink->name, P9_NAME_SIZE, name);
    CopyName(d->body.tsymlink->symtgt, P9_SYMTGT_SIZE, target);
    d->body.tsymlink->gid = gid;
  });
}

// Both names travel in one request, each relative to its own directory fid, so a move between
// directories needs no second step.
TSK_ReturnStatus KOLM9PVolumeSendRename(KOLM9PVolume* volume, uint32_t oldDfid, const char* oldName,
                                        uint32_t newDfid, const char* newName) {
  return Exchange(volume, TRENAMEAT, 544, [&](P9CmdDesc* d) {
    d->body.trenameat.olddirfid = oldDfid;
    CopyName(d->body.trenameat.oldname, P9_NAME_SIZE, oldName);
    d->body.trenameat.newdirfid = newDfid;
    CopyName(d->body.trenameat.newname, P9_NAME_SIZE, newName);
  });
}

TSK_ReturnStatus KOLM9PVolumeSendUnlinkAt(KOLM9PVolume* volume, uint32_t dfid, uint32_t flags,
                                          const char* name) {
  return Exchange(volume, TUNLINKAT, 288, [&](P9CmdDesc* d) {
    d->body.tunlinkat.dirfid = dfid;
    CopyName(d->body.tunlinkat.name, P9_NAME_SIZE, name);
    d->body.tunlinkat.flags = flags;
  });
}

// Binds newfid to the value of the attribute and returns its length. The value itself is then read
// through newfid, as KOLM9PVolumeGetFileXattr does, and newfid must be clunked afterwards.
TSK_ReturnStatus KOLM9PVolumeSendXAttrWalk(KOLM9PVolume* volume, uint32_t fid, uint32_t newfid,
                                           const char* name, uint64_t* size) {
  *size = 0;
  return Exchange(
      volume, TXATTRWALK, 272,
      [&](P9CmdDesc* d) {
        d->body.txattrwalk.fid = fid;
        d->body.txattrwalk.newfid = newfid;
        CopyName(d->body.txattrwalk.name, P9_NAME_SIZE, name);
      },
      [&](const P9CmdDesc* d, KOLM9PCmdFrame*) {
        *size = d->body.rxattrwalk.size;
        return TSK_OK;
      });
}

// As in 9P2000.L, this only announces the value: the caller then writes size bytes through the
// same fid, and the clunk of that fid sets the attribute.
TSK_ReturnStatus KOLM9PVolumeSendXAttrCreate(KOLM9PVolume* volume, uint32_t fid, const char* name,
                                             uint64_t size, uint32_t flags) {
  return Exchange(volume, TXATTRCREATE, 280, [&](P9CmdDesc* d) {
    d->body.txattrcreate.fid = fid;
    CopyName(d->body.txattrcreate.name, P9_NAME_SIZE, name);
    d->body.txattrcreate.attr_size = size;
    d->body.txattrcreate.flags = flags;
  });
}

// Reads a whole attribute through a temporary fid: walk to it, compare its size with the buffer,
// read, clunk, free. *valueSize is the number of bytes read on success and 0 on failure, except
// when the value is too big.
TSK_ReturnStatus KOLM9PVolumeGetFileXattr(KOLM9PVolume* volume, uint32_t fid, const char* name,
                                          void* buf, size_t bufSize, size_t* valueSize) {
  if (name == nullptr || valueSize == nullptr) {
    return TSK_BAD_PARAM;
  }
  *valueSize = 0;
  uint32_t xfid = KOLM9PVolumeFidAlloc(volume);
  TSK_ReturnStatus status = KOLM9PVolumeNoFidStatus(volume);
  if (xfid != KOLM9P_NO_FID) {
    uint64_t size = 0;
    status = KOLM9PVolumeSendXAttrWalk(volume, fid, xfid, name, &size);
    if (status == TSK_OK) {
      *valueSize = size;
      // *valueSize keeps the real length here, so the caller can come back with a buffer that is
      // large enough. Nothing has been read into buf.
      if (size > bufSize) {
        KOLM9P_LOG("%s: valSize=%zu outSize=%zu\n", volume->locatorText, static_cast<size_t>(size),
                   bufSize);
        status = KOLM9P_STATUS_XATTR_TOO_BIG;
      } else {
        // A one-element array on the stack; with a single element KOLM9PVolumeSendRWOne reads
        // straight into buf.
        struct {
          KOLM9PSgArray header;
          KOLM9PSgElem elem;
        } sg;
        sg.header = {KOLM9P_SG_VIRT_ADDR, 1, 1, 0};
        // Asks for the whole buffer and not just size bytes. The read ends early at the end of the
        // value, and the rest of buf is zeroed: a 36-byte value in a 79-byte buffer is followed by
        // 43 zero bytes.
        sg.elem = {0, reinterpret_cast<uintptr_t>(buf), static_cast<uint32_t>(bufSize), 0};
        uint64_t done = 0;
        status = KOLM9PVolumeSendRWOne(volume, xfid, true, &sg.header, &done);
        *valueSize = status == TSK_OK ? done : 0;
      }
      // Clunked whether or not the read worked, and before the number is freed, so a reused number
      // cannot meet a fid the server still holds.
      KOLM9PVolumeSendClunk(volume, xfid);
    }
    KOLM9PVolumeFidFree(volume, xfid);
  }
  if (status != TSK_OK) {
    KOLM9P_LOG("%s: Failed to get xattr '%s' from fid=%d %s\n", volume->locatorText, name,
               static_cast<int>(fid), tsk_StatusToString(status));
  }
  return status;
}

// Splits the array into runs that are contiguous in the file and sends them in order, since
// KOLM9PVolumeSendRWOne takes only the first element's offset. If a run fails, *bytesDone still
// counts the runs before it.
TSK_ReturnStatus KOLM9PVolumeSendRW(KOLM9PVolume* volume, uint32_t fid, bool read,
                                    KOLM9PSgArray* sg, uint64_t* bytesDone) {
  *bytesDone = 0;
  if (sg->length == 0) {
    return TSK_OK;
  }
  if (sg->length == 1) {
    return KOLM9PVolumeSendRWOne(volume, fid, read, sg, bytesDone);
  }
  KOLM9PSgElem* elems = KOLM9PSgElems(sg);
  uint32_t start = 0;
  while (start < sg->length) {
    uint32_t end = start + 1;
    uint64_t total = elems[start].length;
    // Contiguous means by file offset, not by memory address. Elements (offset 0, length 4096),
    // (4096, 4096) and (16384, 512) give two runs, of two elements and of one.
    while (end < sg->length && elems[end].offset == elems[end - 1].offset + elems[end - 1].length) {
      total += elems[end].length;
      end++;
    }
    uint32_t n = end - start;
    uint32_t room = std::max<uint32_t>(16, n);
    auto* run = static_cast<KOLM9PSgArray*>(HeapAlloc(KOLM9PSgArraySize(room)));
    if (run == nullptr) {
      return KOLM9P_STATUS_NO_MEMORY_TASK;
    }
    run->addrType = sg->addrType;
    run->length = n;
    run->maxLength = room;
    run->reserved = 0;
    std::memcpy(KOLM9PSgElems(run), elems + start, n * sizeof(KOLM9PSgElem));
    uint64_t done = 0;
    TSK_ReturnStatus status = KOLM9PVolumeSendRWOne(volume, fid, read, run, &done);
    HeapFree(run);
    if (status != TSK_OK) {
      return status;
    }
    *bytesDone += done;
    // Going on after a short run would leave a gap that a single byte count cannot express, so the
    // call ends here with success. The buffers of later runs are not touched, not even zeroed.
    if (done < total) {
      return TSK_OK;
    }
    start = end;
  }
  return TSK_OK;
}

// Transfers one run that is contiguous in the file, in chunks that fit the negotiated msize. A
// single element is used in place; several go through one bounce buffer, so that a chunk may cross
// element borders. The caller must ensure contiguity, as it is not checked here.
TSK_ReturnStatus KOLM9PVolumeSendRWOne(KOLM9PVolume* volume, uint32_t fid, bool read,
                                       KOLM9PSgArray* sg, uint64_t* bytesDone) {
  *bytesDone = 0;
  if (sg->length == 0) {
    return TSK_OK;
  }
  KOLM9PSgElem* elems = KOLM9PSgElems(sg);
  uint64_t total = 0;
  for (uint32_t i = 0; i < sg->length; i++) {
    total += elems[i].length;
  }
  uint8_t* buffer = nullptr;
  bool bounce = sg->length > 1;
  if (!bounce) {
    buffer = ElemAddr(sg, elems[0]);
    // A null address is accepted only for an empty element, which transfers nothing.
    if (buffer == nullptr && total != 0) {
      return KOLM9P_STATUS_BAD_ADDRESS;
    }
  } else {
    buffer = static_cast<uint8_t*>(HeapAlloc(total));
    if (buffer == nullptr) {
      return KOLM9P_STATUS_NO_MEMORY_TASK;
    }
    // A write gathers the elements into the buffer up front; a read scatters them only after the
    // last chunk has arrived.
    if (!read) {
      uint64_t at = 0;
      for (uint32_t i = 0; i < sg->length; i++) {
        uint8_t* src = ElemAddr(sg, elems[i]);
        if (src == nullptr && elems[i].length != 0) {
          HeapFree(buffer);
          return KOLM9P_STATUS_BAD_ADDRESS;
        }
        std::memcpy(buffer + at, src, elems[i].length);
        at += elems[i].length;
      }
    }
  }

  uint64_t offset = elems[0].offset;
  uint64_t done = 0;
  uint32_t maxChunk = NegotiatedMsize(volume) - KOLM9P_RW_OVERHEAD;
  TSK_ReturnStatus status = TSK_OK;
  while (done < total) {
    // With a maxChunk of 4096, a total of 10000 goes out as 4096, 4096 and 1808 bytes.
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(total - done, maxChunk));
    uint32_t count = 0;
    // Resends the same chunk while the server answers with ENXIO, up to KOLM9P_MAX_ENXIO_RESENDS
    // times after the first send. done has not moved, so each resend covers the same bytes at the
    // same offset. Any other status leaves the loop at once.
    for (uint32_t resends = 0;; resends++) {
      // A write frame must have room for the data as well as the fixed fields, so a 4096-byte
      // chunk asks for 4119; a read request carries no data.
      status = Exchange(
          volume, read ? TREAD : TWRITE, read ? 23 : chunk + 23,
          [&](P9CmdDesc* d) {
            if (read) {
              d->body.tread = {fid, offset + done, chunk};
            } else {
              d->body.twrite.fid = fid;
              d->body.twrite.offset = offset + done;
              d->body.twrite.count = chunk;
              // Points into the buffer without copying, so the buffer must outlive the send.
              d->body.twrite.data = buffer + done;
            }
          },
          [&](const P9CmdDesc* d, KOLM9PCmdFrame*) {
            count = d->body.rcount.count;
            // A count past what was asked is never copied or counted.
            if (count > chunk) {
              return TSK_IO_ERROR;
            }
            if (read && count != 0) {
              std::memcpy(buffer + done, d->body.rread.data, count);
            }
            return TSK_OK;
          });
      if (status != KOLM9P_STATUS_NO_SUCH_ADDRESS || resends == KOLM9P_MAX_ENXIO_RESENDS) {
        break;
      }
      KOLM9P_LOG("%s: %s failed with ENXIO, OK (%u).\n", volume->locatorText,
                 read ? "TREAD" : "TWRITE", resends + 1);
    }
    if (status != TSK_OK) {
      break;
    }
    done += count;
    // A short count, zero included, ends the transfer without an error; for a read this is how the
    // end of the file shows. It also keeps a zero count from looping forever.
    if (count != chunk) {
      break;
    }
  }
  // *bytesDone stays 0 on failure even if earlier chunks went through, so after a failed write the
  // caller cannot take 0 to mean that the file is unchanged.
  if (status != TSK_OK) {
    if (bounce) {
      HeapFree(buffer);
    }
    return status;
  }
  if (read) {
    // The tail of a short read is zeroed so that no old memory shows through: with 5096 of 10000
    // bytes read, bytes 5096 to 9999 become zero, while *bytesDone reports 5096.
    if (done < total) {
      std::memset(buffer + done, 0, total - done);
    }
    if (bounce) {
      // Copies full element lengths, zeroed tail included, in the order in which the elements were
      // summed.
      uint64_t at = 0;
      for (uint32_t i = 0; i < sg->length; i++) {
        uint8_t* dst = ElemAddr(sg, elems[i]);
        if (dst != nullptr) {
          std::memcpy(dst, buffer + at, elems[i].length);
        }
        at += elems[i].length;
      }
    }
  }
  if (bounce) {
    HeapFree(buffer);
  }
  *bytesDone = done;
  return TSK_OK;
}
