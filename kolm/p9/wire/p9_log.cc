/*
 * Turns one decoded 9P message into readable text and sends it to the platform log. P9Cmd_Log
 * formats into a stack buffer through P9CmdFormat, which picks the message's body by its type and
 * prints it with a single snprintf; a directory listing goes to FormatReaddir instead, which
 * appends one line per entry. Names and other text fields pass through P9EscapeName on the way, so
 * a control byte in a name cannot break or forge a log line. Lengths from snprintf are clipped to
 * what the buffer really holds. Nothing mutable is shared between calls.
 */
#include "kolm/p9/wire/p9_log.h"

#include <cstdio>
#include <cstring>

#include "kolm/platform/log.h"

namespace {

// Compares the whole byte, not single bits: 128 gives "DIR", but a value with two bits set, such
// as 132 (128 + 4), falls to the default text.
const char* QidTypeText(uint8_t type) {
  switch (type) {
    case 0:
      return "FILE";
    case 1:
      return "LINK";
    case 2:
      return "SYMLINK";
    case 4:
      return "TMP";
    case 8:
      return "AUTH";
    case 16:
      return "MOUNT";
    case 32:
      return "EXCL";
    case 64:
      return "APPEND";
    case 128:
      return "DIR";
    default:
      return "Unknown qid type";
  }
}

// The known names are padded to six characters so that the fields after them line up in TLOCK
// lines.
const char* LockTypeText(uint8_t type) {
  switch (type) {
    case 0:
      return "RLOCK ";
    case 1:
      return "WLOCK ";
    case 2:
      return "UNLOCK";
    default:
      return "?";
  }
}

const char* LockStatusText(uint8_t status) {
  switch (status) {
    case 0:
      return "SUCCESS";
    case 1:
      return "BLOCKED";
    case 2:
      return "ERROR";
    case 3:
      return "GRACE";
    default:
      return "?";
  }
}

// A string field, escaped, on the stack.
struct Esc {
  // The escaped copy lives inside the object, so the text is valid only as long as the Esc is. 512
  // bytes hold 511 plain characters, but only 127 escaped ones (508 characters), since an escape
  // takes four; longer input is cut there.
  Esc(const char* s, size_t max) { P9EscapeName(s, max, text, sizeof(text)); }
  char text[P9_LOG_LINE_SIZE];
};

// Out-of-line bodies read through this, so that a descriptor without its
// body still formats (as zeros).
template <typename T>
const T* Body(const T* p) {
  // One zeroed object per body type, static so that the returned pointer stays valid after the
  // call. It is shared by all callers and must stay const.
  static const T kZero{};
  return p != nullptr ? p : &kZero;
}

// The format takes exactly the three arguments that QID_ARGS supplies, in that order; change both
// together. QID_ARGS evaluates its argument three times, so pass a plain object, not a call with
// side effects.
#define QID_FMT "{ %s, %u, 0x%lx }"
#define QID_ARGS(q) QidTypeText((q).type), (q).version, (q).path

// snprintf returns the length the full text would need, not what it stored. With size 512, a
// result of 600 becomes 511, the characters before the NUL, and a negative error result becomes 0.
// The size must not be 0, or size - 1 would wrap; both callers ensure that.
size_t Clip(int n, size_t size) {
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

size_t FormatReaddir(const P9CmdDesc* d, const char* pfx, char* buf, size_t size) {
  const P9CmdRReaddir* r = Body(d->body.rreaddir);
  // Only the loop is capped at P9_MAX_DIR_ENTRIES; the header line still prints the count as the
  // message gave it.
  uint32_t n = r->numEntries < P9_MAX_DIR_ENTRIES ? r->numEntries : P9_MAX_DIR_ENTRIES;
  size_t len = Clip(snprintf(buf, size, "%sRREADDIR:     0x%x numEntries=%u count=%u --%s", pfx,
                             d->tag, r->numEntries, r->count, n ? "\n" : ""),
                    size);
  // Stops once only the NUL's byte is left. After a cut line len is size - 1, so no further entry
  // is tried; the cut entry then has no newline at its end.
  for (uint32_t i = 0; i < n && len + 1 < size; i++) {
    const P9DirEntry& e = r->entries[i];
    Esc name(e.name, sizeof(e.name));
    // Writes over the previous NUL. Clip returns at most size - len - 1 here, so len never passes
    // size - 1.
    len +=
        Clip(snprintf(buf + len, size - len, "%sRREADDIR[%d]: " QID_FMT " type: 0x%x 0x%lx '%s'\n",
                      pfx, static_cast<int>(i), QID_ARGS(e.qid), e.type, e.offset, name.text),
             size - len);
  }
  return len;
}

}  // namespace

// A null src gives an empty string. Bytes from 0x80 up are copied as they are, which keeps UTF-8
// names readable.
const char* P9EscapeName(const char* src, size_t srcMax, char* dst, size_t dstSize) {
  static const char kHex[] = "0123456789abcdef";
  // With no room even for the NUL, dst must not be touched.
  if (dstSize == 0) return dst;
  size_t o = 0;
  // The bound is tested before the byte is read, so a field filled to its end without a NUL is not
  // read past srcMax.
  for (size_t i = 0; src != nullptr && i < srcMax && src[i] != '\0'; i++) {
    // Where char is signed, a byte such as 0xC3 would be negative: it would fail the 0x20 test and
    // give a bad index into kHex.
    unsigned char c = static_cast<unsigned char>(src[i]);
    // The backslash is escaped too, so that output stays unambiguous: a name holding the four
    // characters \x0a prints as \x5cx0a, while a real newline prints as \x0a.
    bool plain = c >= 0x20 && c != 0x7f && c != '\\';
    size_t need = plain ? 1 : 4;
    // Using >= keeps one byte for the NUL. With dstSize 5 a single escape fits (0 + 4 < 5); with 4
    // it is dropped whole.
    if (o + need >= dstSize) break;
    if (plain) {
      dst[o++] = static_cast<char>(c);
    } else {
      dst[o++] = '\\';
      dst[o++] = 'x';
      dst[o++] = kHex[c >> 4];
      dst[o++] = kHex[c & 0xf];
    }
  }
  dst[o] = '\0';
  return dst;
}

// The type alone decides which member of the body is read, so it must match what was decoded. The
// descriptor must not be null; a null prefix counts as empty.
size_t P9CmdFormat(const P9CmdDesc* d, const char* pfx, char* buf, size_t size) {
  // Clip relies on this early return, as it computes size - 1.
  if (size == 0) return 0;
  if (pfx == nullptr) pfx = "";
  const P9CmdDesc::Body& b = d->body;
  const unsigned tag = d->tag;
  const char* name = P9Cmd_TypeName(d->type);
  int n = 0;
// Each case except RREADDIR uses F once; a second use would overwrite the first from the start of
// buf.
#define F(...) n = snprintf(buf, size, __VA_ARGS__)
// Takes the limit from sizeof, so the field must be an array; a pointer would give the pointer's
// size. The temporary Esc lives until the end of the full expression, that is, until snprintf has
// returned.
#define ESC(field) Esc(field, sizeof(field)).text
  switch (d->type) {
    case RLERROR: {
      char ebuf[128];
      // This is the GNU form of strerror_r, which returns the text and may leave ebuf unused;
      // print the returned pointer, not ebuf.
      const char* etext = strerror_r(static_cast<int>(b.rlerror.ecode), ebuf, sizeof(ebuf));
      F("%sRLERROR:      0x%x error=%u (%s)", pfx, tag, b.rlerror.ecode, etext);
      break;
    }
    case TSTATFS:
      F("%sTSTATFS:      0x%x fid=%u", pfx, tag, b.tstatfs.fid);
      break;
    case RSTATFS: {
      const P9FSAttr& r = b.rstatfs;
      F("%sRSTATFS:      0x%x type=0x%x bsize=%u blocks=%lu bfree=%lu bavail=%lu files=%lu "
        "ffree=%lu fsid=0x%lx namelen=%u",
        pfx, tag, r.type, r.bsize, r.blocks, r.bfree, r.bavail, r.files, r.ffree, r.fsid,
        r.namelen);
      break;
    }
    case TLOPEN:
      F("%sTLOPEN:       0x%x fid=%u flags=0x%x", pfx, tag, b.tlopen.fid, b.tlopen.flags);
      break;
    case RLOPEN:
      F("%sRLOPEN:       0x%x qid: " QID_FMT " iounit=%u", pfx, tag, QID_ARGS(b.rlopen.qid),
        b.rlopen.iounit);
      break;
    case TLCREATE:
    // Both types read the same body member; only the printed type name tells them apart.
    case TLCREATEX: {
      const P9CmdTLCreate& r = b.tlcreate;
      F("%s%s:    0x%x fid=%u name='%s' flags=0x%x mode=0x%x gid=%u", pfx, name, tag, r.fid,
        ESC(r.name), r.flags, r.mode, r.gid);
      break;
    }
    case RLCREATE:
      F("%sRLCREATE:     0x%x iounit=%u qid: " QID_FMT " ...", pfx, tag, b.rlcreate.iounit,
        QID_ARGS(b.rlcreate.qid));
      break;
    case TSYMLINK: {
      const P9CmdTSymlink* r = Body(b.tsymlink);
      F("%sTSYMLINK:     0x%x fid=%u name='%s' target='%s' gid=%u", pfx, tag, r->fid, ESC(r->name),
        ESC(r->symtgt), r->gid);
      break;
    }
    case RSYMLINK:
      F("%sRSYMLINK:     0x%x qid: " QID_FMT " ...", pfx, tag, QID_ARGS(b.rsymlink.qid));
      break;
    case TMKNOD: {
      const P9CmdTMkNod& r = b.tmknod;
      F("%sTMKNOD:       0x%x dfid=%u name='%s' mode=0x%x major=%u minor=%u gid=%u", pfx, tag,
        r.dfid, ESC(r.name), r.mode, r.major, r.minor, r.gid);
      break;
    }
    case RMKNOD:
      F("%sRMKNOD:       0x%x qid: " QID_FMT " ...", pfx, tag, QID_ARGS(b.rmknod.qid));
      break;
    case TREADLINK:
      F("%sTREADLINK:    0x%x fid=%u", pfx, tag, b.treadlink.fid);
      break;
    case RREADLINK:
      F("%sRREADLINK:    0x%x target='%s'", pfx, tag, ESC(Body(b.rreadlink)->target));
      break;
    case TGETATTR:
      F("%sTGETATTR:     0x%x fid=%u mask=0x%lx", pfx, tag, b.tgetattr.fid,
        b.tgetattr.request_mask);
      break;
    case RGETATTR: {
      const P9CmdRGetAttr& r = b.rgetattr;
      F("%sRGETATTR:     0x%x valid=0x%lx qid: " QID_FMT
        " mode: 0x%x nlink: %lu rdev: 0x%lx size: %lu nblocks: %lu blkSize: %lu",
        pfx, tag, r.valid, QID_ARGS(r.qid), r.attr.mode, r.attr.nlink, r.attr.rdev, r.attr.size,
        r.attr.blocks, r.attr.blksize);
      break;
    }
    case TSETATTR: {
      const P9CmdTSetAttr& r = b.tsetattr;
      F("%sTSETATTR:     0x%x fid=%u valid=0x%x fSize=%lu mode=0x%x uid=0x%x gid=0x%x ...", pfx,
        tag, r.fid, r.valid, r.attr.size, r.attr.mode, r.attr.uid, r.attr.gid);
      break;
    }
    case RSETATTR:
      F("%sRSETATTR:     0x%x", pfx, tag);
      break;
    case TXATTRWALK:
      F("%sTXATTRWALK:   0x%x fid=%u nfid=%u -- '%s'", pfx, tag, b.txattrwalk.fid,
        b.txattrwalk.newfid, ESC(b.txattrwalk.name));
      break;
    case RXATTRWALK:
      F("%sRXATTRWALK:   0x%x size=%lu", pfx, tag, b.rxattrwalk.size);
      break;
    case TXATTRCREATE:
      F("%sTXATTRCREATE: 0x%x fid=%u attrSz=%lu '%s' flags=0x%x", pfx, tag, b.txattrcreate.fid,
        b.txattrcreate.attr_size, ESC(b.txattrcreate.name), b.txattrcreate.flags);
      break;
    case RXATTRCREATE:
      F("%sRXATTRCREATE: 0x%x", pfx, tag);
      break;
    case TREADDIR:
      F("%sTREADDIR:     0x%x fid=%u off=0x%lx count=%u", pfx, tag, b.treaddir.fid,
        b.treaddir.offset, b.treaddir.count);
      break;
    case RREADDIR:
      // Returns directly because FormatReaddir has already clipped its length; n is not set on
      // this path.
      return FormatReaddir(d, pfx, buf, size);
    case TFSYNC:
      F("%sTFSYNC:       0x%x fid=%u", pfx, tag, b.tfsync.fid);
      break;
    case RFSYNC:
      F("%sRFSYNC:       0x%x", pfx, tag);
      break;
    case TLOCK: {
      const P9CmdTLock& r = b.tlock;
      F("%sTLOCK:        0x%x fid=%u %s -- flags=0x%x start=%lu length=%lu pid=%u cid='%s'", pfx,
        tag, r.fid, LockTypeText(r.type), r.flags, r.start, r.length, r.proc_id, ESC(r.client_id));
      break;
    }
    case RLOCK:
      F("%sRLOCK:        0x%x status=%s (0x%x)", pfx, tag, LockStatusText(b.rlock.status),
        b.rlock.status);
      break;
    case TLINK:
      F("%sTLINK:        0x%x dfid=%u fid=%u name='%s'", pfx, tag, b.tlink.dfid, b.tlink.fid,
        ESC(b.tlink.name));
      break;
    case RLINK:
      F("%sRLINK:        0x%x", pfx, tag);
      break;
    case TMKDIR:
      F("%sTMKDIR:       0x%x fid=%u name='%s' mode=0x%x gid=0x%x", pfx, tag, b.tmkdir.dfid,
        ESC(b.tmkdir.name), b.tmkdir.mode, b.tmkdir.gid);
      break;
    case RMKDIR:
      F("%sRMKDIR:       0x%x qid: " QID_FMT, pfx, tag, QID_ARGS(b.rmkdir.qid));
      break;
    case TRENAMEAT:
      F("%sTRENAMEAT:    0x%x fid=%u old='%s' nfid=%u new='%s'", pfx, tag, b.trenameat.olddirfid,
        ESC(b.trenameat.oldname), b.trenameat.newdirfid, ESC(b.trenameat.newname));
      break;
    case RRENAMEAT:
      F("%sRRENAMEAT:    0x%x", pfx, tag);
      break;
    case TUNLINKAT:
      F("%sTUNLINKAT:    0x%x fid=%u name='%s' flags=0x%x", pfx, tag, b.tunlinkat.dirfid,
        ESC(b.tunlinkat.name), b.tunlinkat.flags);
      break;
    case RUNLINKAT:
      F("%sRUNLINKAT:    0x%x", pfx, tag);
      break;
    case TRPC:
      F("%sTRPC:           0x%x count=%u <data>", pfx, tag, b.rpc.count);
      break;
    case RRPC:
      F("%sRRPC:           0x%x count=%u <data>", pfx, tag, b.rpc.count);
      break;
    case TWALKX:
    case TWALK: {
      const P9CmdTWalk* r = Body(b.twalk);
      // Only the first name is shown, with nwname telling how many there are. A walk without names
      // prints '' instead of whatever wnames[0] holds.
      F("%s%s:       0x%x fid=%u nfid=%u nwname=%u -- '%s'", pfx, name, tag, r->fid, r->newfid,
        r->nwname, r->nwname ? ESC(r->wnames[0]) : "");
      break;
    }
    case RWALKX:
    case RWALK: {
      // The two replies keep their count and qids in different members, so each value is chosen by
      // type.
      uint16_t nw = d->type == RWALK ? b.rwalk.nwqid : b.rwalkx.nwqid;
      P9Qid q = d->type == RWALK ? b.rwalk.wqids[0] : b.rwalkx.wqids[0];
      // Without a qid the type prints as "?", because a zero type would read as "FILE"; the
      // version and path are then zeroed too.
      const char* qtype = nw ? QidTypeText(q.type) : "?";
      if (nw == 0) q = P9Qid{0, 0, 0};
      F(d->type == RWALK ? "%sRWALK:        0x%x n=%u qid: { %s, %u, 0x%lx } ..."
                         : "%sRWALKX:       0x%x n=%u qid: { %s, %u, 0x%lx } ...",
        pfx, tag, nw, qtype, q.version, q.path);
      break;
    }
    case RLCREATEX:
      F("%sRLCREATEX:    0x%x iounit=%u qid: " QID_FMT " ...", pfx, tag, b.rlcreatex.iounit,
        QID_ARGS(b.rlcreatex.qid));
      break;
    case TSETCLIENTUUID:
    case TSETROOTMCSUUID: {
      const uint8_t* u =
          d->type == TSETCLIENTUUID ? b.tsetclientuuid.clientUUID : b.tsetrootmcsuuid.uuid;
      // Prints the 16 bytes in memory order, grouped 4-2-2-2-6, with no byte swapping of the
      // leading groups.
      F(d->type == TSETCLIENTUUID
            ? "%sTSETCLIENTUUID: 0x%x clientUUID=%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx"
              "%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx"
            : "%sTSETROOTMCSUUID: 0x%x uuid=%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
              "%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
        pfx, tag, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12],
        u[13], u[14], u[15]);
      break;
    }
    case RSETCLIENTUUID:
      F("%sRSETCLIENTUUID: 0x%x", pfx, tag);
      break;
    case TCLAIMTAGS: {
      const P9CmdTClaimTags* r = Body(b.tclaimtags);
      // Shows the count and the first tag only.
      F("%sTCLAIMTAGS:   0x%x numtags=%u tag=%u", pfx, tag, r->numtags, r->tags[0]);
      break;
    }
    case RCLAIMTAGS:
      F("%sRCLAIMTAGS:   0x%x", pfx, tag);
      break;
    case RSETROOTMCSUUID:
      F("%sRSETROOTMCSUUID: 0x%x", pfx, tag);
      break;
    case TREADX:
    case TWRITEX: {
      // TWRITEX is read through the treadx member as well, so a layout change there affects both
      // lines.
      const P9CmdTReadX* r = Body(b.treadx);
      F(d->type == TREADX ? "%sTREADX:       0x%x fid=%u off=%lu size=%u start=%u npages=%u"
                          : "%sTWRITEX:       0x%x fid=%u off=%lu size=%u start=%u npages=%u",
        pfx, tag, r->fid, r->off, r->size, r->start, r->npages);
      break;
    }
    case RREADX:
      F("%sRREADX:       0x%x count=%u", pfx, tag, b.rcount.count);
      break;
    case RWRITEX:
      F("%sRWRITEX:      0x%x count=%u", pfx, tag, b.rcount.count);
      break;
    case TVERSION:
    case RVERSION:
      // The reply is read through the request's member, tversion, for both directions.
      F(d->type == TVERSION ? "%sTVERSION:     0x%x msize=%u protocol='%s'"
                            : "%sRVERSION:     0x%x msize=%u protocol='%s'",
        pfx, tag, b.tversion.msize, ESC(b.tversion.version));
      break;
    case TATTACH: {
      const P9CmdTAttach& r = b.tattach;
      F("%sTATTACH:      0x%x fid=%u afid=0x%x u='%s' a='%s' n_u=0x%x", pfx, tag, r.fid, r.afid,
        ESC(r.uname), ESC(r.aname), r.n_uname);
      break;
    }
    case RATTACH:
      F("%sRATTACH:      0x%x qid: " QID_FMT, pfx, tag, QID_ARGS(b.rattach.qid));
      break;
    case TFLUSH:
      F("%sTFLUSH:       0x%x oldtag=0x%x", pfx, tag, b.tflush.oldtag);
      break;
    case RFLUSH:
      F("%sRFLUSH:       0x%x", pfx, tag);
      break;
    case TREAD:
      F("%sTREAD:        0x%x fid=%u off=%lu size=%u", pfx, tag, b.tread.fid, b.tread.offset,
        b.tread.count);
      break;
    case RREAD:
      F("%sRREAD:        0x%x count=%u <data>", pfx, tag, b.rread.count);
      break;
    case TWRITE:
      F("%sTWRITE:       0x%x fid=%u off=%lu size=%u <data>", pfx, tag, b.twrite.fid,
        b.twrite.offset, b.twrite.count);
      break;
    case RWRITE:
      F("%sRWRITE:       0x%x count=%u", pfx, tag, b.rcount.count);
      break;
    case TCLUNK:
      F("%sTCLUNK:       0x%x fid=%u", pfx, tag, b.tclunk.fid);
      break;
    case RCLUNK:
      F("%sRCLUNK:       0x%x", pfx, tag);
      break;
    case TXATTRSET:
      F("%sTXATTRSET: 0x%x fid=%u attrSz=%lu '%s' flags=0x%x", pfx, tag, b.txattrset.fid,
        b.txattrset.attr_size, ESC(b.txattrset.name), b.txattrset.flags);
      break;
    case RXATTRSET:
      F("%sRXATTRSET: 0x%x", pfx, tag);
      break;
    // A type without a case still yields a line with its number, so a newly added message shows up
    // in the log before it has a format of its own.
    default:
      F("%s%s: unhandled cmd %s (%u)", pfx, "P9CmdFormat", name, d->type);
      break;
  }
#undef F
#undef ESC
  // n may exceed the buffer when the line was cut; the caller gets the stored length, which
  // P9Cmd_Log uses as an index.
  return Clip(n, size);
}

void P9Cmd_Log(const P9CmdDesc* desc, const char* prefix) {
  char line[P9_LOG_LINE_SIZE];
  size_t len = P9CmdFormat(desc, prefix, line, sizeof(line));
  // A directory listing already ends its last entry line.
  if (len > 0 && line[len - 1] == '\n') {
    // The line goes in as an argument, not as the format, because a percent sign in a name would
    // otherwise be taken as a conversion.
    Log("%s", line);
  } else {
    // Also taken by a listing that has no entries or was cut in the middle of one, as neither ends
    // in a newline.
    Log("%s\n", line);
  }
}
