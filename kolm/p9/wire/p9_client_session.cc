/*
 * Turns typed calls into 9P requests, sends each through the blocking connection and reads the
 * next frame back as a status and results. All requests but Remove's are built as descriptors and
 * go through Call; Remove goes through CallRaw, which lays out and reads the bytes itself. Start
 * has to succeed first, because it opens the connection and sets the msize_ that bounds writes and
 * directory reads. Both paths share the tag counter and the capture list, and nothing here locks
 * them.
 */
#include "kolm/p9/wire/p9_client_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kolm/p9/wire/p9_frame.h"
#include "kolm/platform/log.h"

namespace {

// size[4] type[1] tag[2] fid[4] offset[8] count[4]
constexpr uint32_t kWriteHeader = 23;

// A longer name is cut to P9_NAME_SIZE - 1 bytes. The zero at the end is required: the codec
// refuses a string that does not end inside its array. The target must hold P9_NAME_SIZE bytes.
void CopyName(char* to, const std::string& name) {
  const size_t n = std::min(name.size(), static_cast<size_t>(P9_NAME_SIZE - 1));
  memcpy(to, name.data(), n);
  to[n] = 0;
}

}  // namespace

KOLM9PClientSession::KOLM9PClientSession(int fd, bool linuxDialect)
    : conn_(fd), linux_(linuxDialect) {}

// Counts from 1 up to P9_NOTAG - 1 and then wraps to 0, so the tag reserved for TVERSION is never
// handed out here.
uint16_t KOLM9PClientSession::NextTag() {
  tag_ = static_cast<uint16_t>((tag_ + 1) % P9_NOTAG);
  return tag_;
}

TSK_ReturnStatus KOLM9PClientSession::Start(uint32_t msize) {
  TSK_ReturnStatus status = conn_.Init();
  if (status != TSK_OK) {
    return status;
  }
  P9CmdDescHolder v(TVERSION, P9_NOTAG);
  v->body.tversion.msize = msize;
  std::strcpy(v->body.tversion.version, linux_ ? "9P2000.L" : "9P2000.X");
  P9CmdDesc reply;
  P9Cmd_Init(&reply);
  status = Call(*v, &reply, nullptr);
  if (status == TSK_OK) {
    // The server may answer with less than was offered, so later sizes are computed from its
    // answer. A failed start leaves msize_ unchanged.
    msize_ = reply.body.tversion.msize;
  }
  P9Cmd_FreeBody(&reply);
  return status;
}

// The reply is moved out before its type is checked, so `reply` can own a body even when the
// status is an error; callers therefore free it on every path. An earlier failure leaves `reply`
// as it was passed in, which is why it must be initialised first.
TSK_ReturnStatus KOLM9PClientSession::Call(const P9CmdDesc& request, P9CmdDesc* reply,
                                           std::string* data) {
  auto out = std::make_unique<KOLM9PFrame>();
  out->Alloc(KOLM9PBaseConnection::kFrameCapacity);
  TSK_ReturnStatus status = out->Serialize(&request);
  if (status != TSK_OK) {
    return status;
  }
  // The capture has to come before the send, which frees the buffer once it is written.
  if (capture_ != nullptr) {
    capture_->emplace_back(true, std::string(reinterpret_cast<const char*>(out->buf), out->len));
  }
  status = conn_.SendFrameInt(out.get(), true);
  if (status != TSK_OK) {
    return status;
  }
  std::unique_ptr<KOLM9PFrame> f;
  status = conn_.ReceiveFrame(&f);
  if (status != TSK_OK) {
    return status;
  }
  if (capture_ != nullptr) {
    capture_->emplace_back(false, std::string(reinterpret_cast<const char*>(f->buf), f->len));
  }
  // ReceiveFrame only logs a decoding failure, so the status comes from this call. The capture
  // above has already recorded the frame, decodable or not.
  status = f->Deserialize();
  if (status != TSK_OK) {
    return status;
  }
  P9CmdDesc& got = f->desc;
  if (data != nullptr && got.type == RREAD) {
    data->assign(reinterpret_cast<const char*>(got.body.rread.data), got.body.rread.count);
  }
  if (reply != nullptr) {
    // The reply takes the body over; the frame no longer frees it.
    *reply = got;
    got.bodyAlloc = nullptr;
    got.bodyAllocSize = 0;
    // The pointer leads into the frame's buffer, which goes away with `f` on return. The bytes
    // were copied to `data` above, and the count stays usable.
    if (reply->type == RREAD) {
      reply->body.rread.data = nullptr;
    }
  }
  // A reply's number is one above its request's: TVERSION is 100, RVERSION 101. The sum is an int,
  // so type 255 gives 256 and matches nothing.
  if (got.type == request.type + 1) {
    return TSK_OK;
  }
  if (got.type == RLERROR) {
    return KOLMWrapErrno(static_cast<int>(got.body.rlerror.ecode));
  }
  Warning("9PCONN: unexpected op %s\n", P9Cmd_TypeName(got.type));
  return TSK_FAILURE;
}

TSK_ReturnStatus KOLM9PClientSession::Attach(uint32_t fid, const std::string& aname,
                                             const std::string& uname, uint32_t nUname) {
  P9CmdDescHolder d(TATTACH, NextTag());
  d->body.tattach.fid = fid;
  d->body.tattach.afid = 0xFFFFFFFF;
  CopyName(d->body.tattach.uname, uname);
  CopyName(d->body.tattach.aname, aname);
  d->body.tattach.n_uname = nUname;
  return Call(*d, nullptr, nullptr);
}

TSK_ReturnStatus KOLM9PClientSession::Walk(uint32_t fid, uint32_t newfid,
                                           const std::vector<std::string>& names, uint16_t* nwqid) {
  // Checked before the loop below, which would otherwise write past wnames.
  if (names.size() > P9_MAX_WALK_ELEMS) {
    return KOLMWrapErrno(EINVAL);
  }
  P9CmdDescHolder d(linux_ ? TWALK : TWALKX, NextTag());
  d->body.twalk->fid = fid;
  d->body.twalk->newfid = newfid;
  d->body.twalk->nwname = static_cast<uint16_t>(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    CopyName(d->body.twalk->wnames[i], names[i]);
  }
  P9CmdDesc reply;
  P9Cmd_Init(&reply);
  TSK_ReturnStatus status = Call(*d, &reply, nullptr);
  // A walk that stops part way is also TSK_OK, with fewer qids than names. Callers compare *nwqid
  // with names.size() to learn whether newfid was set up.
  if (status == TSK_OK && nwqid != nullptr) {
    *nwqid = linux_ ? reply.body.rwalk.nwqid : reply.body.rwalkx.nwqid;
  }
  P9Cmd_FreeBody(&reply);
  return status;
}

TSK_ReturnStatus KOLM9PClientSession::Create(uint32_t fid, const std::string& name, uint32_t mode,
                                             uint32_t flags) {
  P9CmdDescHolder d(linux_ ? TLCREATE : TLCREATEX, NextTag());
  d->body.tlcreate.fid = fid;
  CopyName(d->body.tlcreate.name, name);
  d->body.tlcreate.flags = flags;
  d->body.tlcreate.mode = mode;
  return Call(*d, nullptr, nullptr);
}

TSK_ReturnStatus KOLM9PClientSession::Mkdir(uint32_t dfid, const std::string& name, uint32_t mode) {
  P9CmdDescHolder d(TMKDIR, NextTag());
  d->body.tmkdir.dfid = dfid;
  CopyName(d->body.tmkdir.name, name);
  d->body.tmkdir.mode = mode;
  return Call(*d, nullptr, nullptr);
}

TSK_ReturnStatus KOLM9PClientSession::Open(uint32_t fid, uint32_t flags) {
  P9CmdDescHolder d(TLOPEN, NextTag());
  d->body.tlopen.fid = fid;
  d->body.tlopen.flags = flags;
  return Call(*d, nullptr, nullptr);
}

TSK_ReturnStatus KOLM9PClientSession::Write(uint32_t fid, uint64_t offset, const void* data,
                                            uint32_t count, uint32_t* written) {
  // With an msize of 8192 the limit is 8192 - 23 = 8169 bytes. A larger count is refused, not
  // split, and nothing is sent.
  if (count > std::min(msize_, KOLM9PBaseConnection::kFrameCapacity) - kWriteHeader) {
    return KOLMWrapErrno(EINVAL);
  }
  P9CmdDescHolder d(TWRITE, NextTag());
  d->body.twrite.fid = fid;
  d->body.twrite.offset = offset;
  d->body.twrite.count = count;
  d->body.twrite.data = static_cast<const uint8_t*>(data);
  P9CmdDesc reply;
  P9Cmd_Init(&reply);
  TSK_ReturnStatus status = Call(*d, &reply, nullptr);
  if (status == TSK_OK && written != nullptr) {
    *written = reply.body.rcount.count;
  }
  P9Cmd_FreeBody(&reply);
  return status;
}

TSK_ReturnStatus KOLM9PClientSession::Read(uint32_t fid, uint64_t offset, uint32_t count,
                                           std::string* out) {
  P9CmdDescHolder d(TREAD, NextTag());
  d->body.tread.fid = fid;
  d->body.tread.offset = offset;
  d->body.tread.count = count;
  // Cleared up front, so that a failed read leaves no bytes from an earlier one.
  out->clear();
  return Call(*d, nullptr, out);
}

TSK_ReturnStatus KOLM9PClientSession::ReadDirNames(uint32_t fid, std::vector<std::string>* names) {
  names->clear();
  uint64_t offset = 0;
  for (;;) {
    P9CmdDescHolder d(TREADDIR, NextTag());
    d->body.treaddir.fid = fid;
    d->body.treaddir.offset = offset;
    // The reply spends 7 bytes on its header and 4 on its byte count; with an msize of 8192 that
    // leaves 8181 for entries.
    d->body.treaddir.count = std::min(msize_, KOLM9PBaseConnection::kFrameCapacity) - 11;
    P9CmdDesc reply;
    P9Cmd_Init(&reply);
    TSK_ReturnStatus status = Call(*d, &reply, nullptr);
    uint32_t n = 0;
    if (status == TSK_OK && reply.bodyAlloc != nullptr) {
      const P9CmdRReaddir* r = reply.body.rreaddir;
      n = r->numEntries;
      for (uint32_t i = 0; i < n; i++) {
        names->emplace_back(r->entries[i].name);
        // The last entry's offset is where the next request resumes. Names and offset are taken
        // before the body is freed below.
        offset = r->entries[i].offset;
      }
    }
    P9Cmd_FreeBody(&reply);
    // Names gathered by earlier rounds stay in the vector on an error.
    if (status != TSK_OK) {
      return status;
    }
    if (n == 0) {
      return TSK_OK;
    }
  }
}

TSK_ReturnStatus KOLM9PClientSession::GetAttr(uint32_t fid, uint64_t mask, P9CmdRGetAttr* out) {
  P9CmdDescHolder d(TGETATTR, NextTag());
  d->body.tgetattr.fid = fid;
  d->body.tgetattr.request_mask = mask;
  P9CmdDesc reply;
  P9Cmd_Init(&reply);
  TSK_ReturnStatus status = Call(*d, &reply, nullptr);
  if (status == TSK_OK && out != nullptr) {
    *out = reply.body.rgetattr;
  }
  P9Cmd_FreeBody(&reply);
  return status;
}

TSK_ReturnStatus KOLM9PClientSession::Unlink(uint32_t dirfid, const std::string& name,
                                             uint32_t flags) {
  P9CmdDescHolder d(TUNLINKAT, NextTag());
  d->body.tunlinkat.dirfid = dirfid;
  CopyName(d->body.tunlinkat.name, name);
  d->body.tunlinkat.flags = flags;
  return Call(*d, nullptr, nullptr);
}

TSK_ReturnStatus KOLM9PClientSession::Clunk(uint32_t fid) {
  P9CmdDescHolder d(TCLUNK, NextTag());
  d->body.tclunk.fid = fid;
  return Call(*d, nullptr, nullptr);
}

TSK_ReturnStatus KOLM9PClientSession::CallRaw(uint8_t type, const std::string& body) {
  auto out = std::make_unique<KOLM9PFrame>();
  const uint32_t len = static_cast<uint32_t>(P9_HEADER_SIZE + body.size());
  if (len > KOLM9PBaseConnection::kFrameCapacity) {
    return KOLMWrapErrno(EINVAL);
  }
  out->Alloc(KOLM9PBaseConnection::kFrameCapacity);
  out->buf[P9_TYPE_OFFSET] = type;
  const uint16_t tag = NextTag();
  // The tag is little-endian: 0x0102 goes out as 02 01.
  out->buf[5] = static_cast<uint8_t>(tag);
  out->buf[6] = static_cast<uint8_t>(tag >> 8);
  memcpy(out->buf + P9_HEADER_SIZE, body.data(), body.size());
  out->len = len;
  out->PatchLen();
  if (capture_ != nullptr) {
    capture_->emplace_back(true, std::string(reinterpret_cast<const char*>(out->buf), out->len));
  }
  TSK_ReturnStatus status = conn_.SendFrameInt(out.get(), true);
  if (status != TSK_OK) {
    return status;
  }
  std::unique_ptr<KOLM9PFrame> f;
  status = conn_.ReceiveFrame(&f);
  if (status != TSK_OK) {
    return status;
  }
  if (capture_ != nullptr) {
    capture_->emplace_back(false, std::string(reinterpret_cast<const char*>(f->buf), f->len));
  }
  // The frame is read as raw bytes, so its length is tested before the type byte is touched.
  if (f->len < P9_HEADER_SIZE) {
    return TSK_FAILURE;
  }
  const uint8_t got = f->buf[P9_TYPE_OFFSET];
  if (got == type + 1) {
    return TSK_OK;
  }
  // The errno is four little-endian bytes after the header: 02 00 00 00 is 2. An RLERROR too short
  // to hold them ends as TSK_FAILURE below.
  if (got == RLERROR && f->len >= P9_HEADER_SIZE + 4) {
    const uint8_t* e = f->buf + P9_HEADER_SIZE;
    return KOLMWrapErrno(static_cast<int>(e[0] | e[1] << 8 | e[2] << 16 | uint32_t{e[3]} << 24));
  }
  Warning("9PCONN: unexpected op %s\n", P9Cmd_TypeName(got));
  return TSK_FAILURE;
}

TSK_ReturnStatus KOLM9PClientSession::Remove(uint32_t fid) {
  // The body is the fid alone, lowest byte first: 0x01020304 becomes 04 03 02 01.
  std::string body(4, '\0');
  for (int i = 0; i < 4; i++) {
    body[i] = static_cast<char>(fid >> (8 * i));
  }
  return CallRaw(TREMOVE, body);
}
