// KOLM9PClientSession: typed calls over the synchronous client, one request
// at a time, for test and load clients: version, attach, walk, create,
// mkdir, open, read, write, readdir, getattr, unlink and clunk. In the X
// dialect walks and creates go as TWALKX and TLCREATEX; in the Linux dialect
// ("9P2000.L") as TWALK and TLCREATE, and everything else is the same. With
// a capture set, every frame sent and received is appended to it as it went
// on the wire. One caller at a time, on a fiber manager's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kolm/p9/wire/p9_client.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/status.h"

class KOLM9PClientSession {
 public:
  // One frame: true when the client sent it, and its bytes.
  using Capture = std::vector<std::pair<bool, std::string>>;

  // Takes over `fd`.
  KOLM9PClientSession(int fd, bool linuxDialect);

  // Starts the connection and negotiates the dialect with `msize`.
  TSK_ReturnStatus Start(uint32_t msize);
  void Close() { conn_.Close(); }
  void SetCapture(Capture* capture) { capture_ = capture; }
  uint32_t msize() const { return msize_; }

  // Afid NOFID.
  TSK_ReturnStatus Attach(uint32_t fid, const std::string& aname, const std::string& uname = "",
                          uint32_t nUname = 0);
  // Walks `names` from fid to newfid; *nwqid (when given) the qids answered.
  TSK_ReturnStatus Walk(uint32_t fid, uint32_t newfid, const std::vector<std::string>& names,
                        uint16_t* nwqid = nullptr);
  // Creates `name` in the directory of fid, which then stands for the open file.
  TSK_ReturnStatus Create(uint32_t fid, const std::string& name, uint32_t mode, uint32_t flags);
  TSK_ReturnStatus Mkdir(uint32_t dfid, const std::string& name, uint32_t mode);
  TSK_ReturnStatus Open(uint32_t fid, uint32_t flags);
  // One TWRITE of at most msize - 23 bytes; *written the count answered.
  TSK_ReturnStatus Write(uint32_t fid, uint64_t offset, const void* data, uint32_t count,
                         uint32_t* written);
  // One TREAD; *out the bytes answered.
  TSK_ReturnStatus Read(uint32_t fid, uint64_t offset, uint32_t count, std::string* out);
  // Every name of the directory fid, in the order given, by TREADDIRs from
  // offset 0 until one answers no entry.
  TSK_ReturnStatus ReadDirNames(uint32_t fid, std::vector<std::string>* names);
  TSK_ReturnStatus GetAttr(uint32_t fid, uint64_t mask, P9CmdRGetAttr* out);
  TSK_ReturnStatus Unlink(uint32_t dirfid, const std::string& name, uint32_t flags);
  TSK_ReturnStatus Clunk(uint32_t fid);
  // TREMOVE, which the codec does not carry (the Linux dialect's servers
  // that lack TUNLINKAT take it): sent and answered as raw frames.
  TSK_ReturnStatus Remove(uint32_t fid);

  // Sends `request` and takes the next frame; *reply (caller frees its body
  // with P9Cmd_FreeBody) and *data (RREAD bytes) when given. The status as
  // KOLM9PBaseConnection::DoFrameHandshake gives it.
  TSK_ReturnStatus Call(const P9CmdDesc& request, P9CmdDesc* reply, std::string* data);

 private:
  uint16_t NextTag();
  // A request of `type` with this body, sent as it stands; TSK_OK for the
  // reply type + 1 (its body not read), the errno of an RLERROR.
  TSK_ReturnStatus CallRaw(uint8_t type, const std::string& body);

  KOLM9PBaseConnection conn_;
  bool linux_;
  uint32_t msize_ = 0;
  uint16_t tag_ = 0;
  Capture* capture_ = nullptr;
};
