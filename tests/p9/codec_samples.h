// One sample message of every type the codec serves, for the round-trip
// table, the outside-decoder check, the fuzz seed corpus and the benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_types.h"

namespace p9test {

// The array is static because descriptors keep only a pointer to these bytes and own no copy.
inline const uint8_t* SampleBytes() {
  static const uint8_t bytes[] = "{\"op\":\"getvolstat\"}payload-bytes";
  return bytes;
}
// 19 characters of JSON, 13 of "payload-bytes" and the terminating NUL. Changing the text means
// changing this count and the lengths expected in codec_test.cc.
constexpr uint32_t kSampleBytesCount = 33;

// Parameters follow the wire order (type, version, path). The struct holds the path first, so the
// fields are set by name and not by an initialiser list.
inline P9Qid SampleQid(uint8_t type, uint32_t version, uint64_t path) {
  P9Qid q;
  q.type = type;
  q.version = version;
  q.path = path;
  return q;
}

// The values differ from one another, so two fields swapped in encoding or decoding would not
// cancel out unseen when checked against this sample.
inline void SampleAttr(P9ObjectAttr* a) {
  a->mode = 040755;
  a->uid = 1000;
  a->gid = 1001;
  a->nlink = 2;
  a->rdev = 0x0803;
  a->size = 123456789;
  a->blksize = 4096;
  a->blocks = 241;
  a->atime_sec = 1700000001;
  a->atime_nsec = 11;
  a->mtime_sec = 1700000002;
  a->mtime_nsec = 22;
  a->ctime_sec = 1700000003;
  a->ctime_nsec = 33;
  a->btime_sec = 1700000004;
  a->btime_nsec = 44;
  a->gen = 5;
  a->data_version = 6;
}

// Fills the body of `d` (type set, out-of-line body allocated) with sample
// values; every field non-zero where it can be, so that a field lost on the
// way shows.
inline void FillSample(P9CmdDesc* d) {
  // The bodies share storage, so a case may write only through the member that belongs to the
  // type. For out-of-line types that member is a pointer, set beforehand by P9Cmd_AllocBody.
  P9CmdDesc::Body& b = d->body;
  switch (d->type) {
    case RLERROR:
      b.rlerror.ecode = 2;
      break;
    case TSTATFS:
      b.tstatfs.fid = 7;
      break;
    case RSTATFS:
      // The nine values are assigned by position, so a reordering of the fields of P9FSAttr would
      // silently move them. On the wire they take 60 bytes.
      b.rstatfs = P9FSAttr{
          0x01021994, 4096, 1000000, 500000, 400000, 65536, 60000, 0x1122334455667788ull, 255};
      break;
    case TLOPEN:
      b.tlopen.fid = 7;
      b.tlopen.flags = 0x8002;
      break;
    case RLOPEN:
      b.rlopen.qid = SampleQid(0, 3, 0x1000000001ull);
      b.rlopen.iounit = 65536 - 24;
      break;
    // Both create requests share one body layout, so one member serves them.
    case TLCREATE:
    case TLCREATEX:
      b.tlcreate.fid = 9;
      std::strcpy(b.tlcreate.name, "new-file.txt");
      b.tlcreate.flags = 0x241;
      b.tlcreate.mode = 0644;
      b.tlcreate.gid = 1001;
      break;
    case RLCREATE:
      b.rlcreate.qid = SampleQid(0, 1, 0x42);
      b.rlcreate.iounit = 8192;
      break;
    case TSYMLINK:
      // The arrow marks an out-of-line body: without the allocation this would write through an
      // unset pointer.
      b.tsymlink->fid = 4;
      std::strcpy(b.tsymlink->name, "link");
      std::strcpy(b.tsymlink->symtgt, "../some/where/else");
      b.tsymlink->gid = 100;
      break;
    // These four replies consist of a single qid and are all filled through the attach member,
    // which relies on their layouts being the same.
    case RSYMLINK:
    case RMKNOD:
    case RMKDIR:
    case RATTACH:
      // No two bytes of this path are equal, so a wrong byte order shows.
      // QidTravelsAsTypeVersionPath spells out the encoded bytes.
      b.rattach.qid = SampleQid(0x80, 12, 0xfeedfacecafebeefull);
      break;
    case TMKNOD:
      b.tmknod.dfid = 3;
      std::strcpy(b.tmknod.name, "fifo");
      b.tmknod.mode = 010644;
      b.tmknod.major = 8;
      b.tmknod.minor = 1;
      b.tmknod.gid = 7;
      break;
    case TREADLINK:
      b.treadlink.fid = 11;
      break;
    case RREADLINK:
      std::strcpy(b.rreadlink->target, "/abs/target/path");
      break;
    case TGETATTR:
      b.tgetattr.fid = 5;
      b.tgetattr.request_mask = 0x3fff;
      break;
    case RGETATTR:
      b.rgetattr.valid = 0x7ff;
      b.rgetattr.qid = SampleQid(0x80, 2, 0x1234);
      SampleAttr(&b.rgetattr.attr);
      break;
    case TSETATTR:
      b.tsetattr.fid = 5;
      b.tsetattr.valid = 0x1ff;
      b.tsetattr.attr.mode = 0600;
      b.tsetattr.attr.uid = 10;
      b.tsetattr.attr.gid = 20;
      b.tsetattr.attr.size = 4096;
      b.tsetattr.attr.atime_sec = 1;
      b.tsetattr.attr.atime_nsec = 2;
      b.tsetattr.attr.mtime_sec = 3;
      b.tsetattr.attr.mtime_nsec = 4;
      break;
    case TXATTRWALK:
      b.txattrwalk.fid = 5;
      b.txattrwalk.newfid = 6;
      std::strcpy(b.txattrwalk.name, "user.comment");
      break;
    case RXATTRWALK:
      b.rxattrwalk.size = 77;
      break;
    case TXATTRCREATE:
      b.txattrcreate.fid = 6;
      std::strcpy(b.txattrcreate.name, "user.tag");
      b.txattrcreate.attr_size = 12;
      b.txattrcreate.flags = 1;
      break;
    case TREADDIR:
      b.treaddir.fid = 8;
      b.treaddir.offset = 0x10;
      b.treaddir.count = 8168;
      break;
    case RREADDIR: {
      // Name lengths 1, 2, 5 and 34 enter the frame length expected in codec_test.cc: each entry
      // adds 24 bytes plus its name, 138 in all.
      static const char* names[] = {".", "..", "alpha", "a-much-longer-directory-entry-name"};
      P9CmdRReaddir* r = b.rreaddir;
      // The count has to match the number of names above, since the loop and the encoder go by it
      // separately.
      r->numEntries = 4;
      for (uint32_t i = 0; i < 4; i++) {
        // The first two entries carry the directory qid type 0x80, the others 0, so both kinds
        // appear in one listing.
        r->entries[i].qid = SampleQid(i < 2 ? 0x80 : 0, i, 0x100 + i);
        r->entries[i].offset = i + 1;
        r->entries[i].type = i < 2 ? 4 : 8;
        std::strcpy(r->entries[i].name, names[i]);
      }
      break;
    }
    case TFSYNC:
      b.tfsync.fid = 12;
      break;
    case TLOCK:
      b.tlock.fid = 3;
      b.tlock.type = 1;
      b.tlock.flags = 1;
      b.tlock.start = 100;
      b.tlock.length = 200;
      b.tlock.proc_id = 4242;
      std::strcpy(b.tlock.client_id, "host-a");
      break;
    case RLOCK:
      b.rlock.status = 1;
      break;
    case TGETLOCK:
      b.tgetlock.fid = 3;
      b.tgetlock.type = 0;
      b.tgetlock.start = 10;
      b.tgetlock.length = 20;
      b.tgetlock.proc_id = 99;
      std::strcpy(b.tgetlock.client_id, "host-b");
      break;
    case RGETLOCK:
      b.rgetlock.type = 2;
      b.rgetlock.start = 30;
      b.rgetlock.length = 40;
      b.rgetlock.proc_id = 98;
      std::strcpy(b.rgetlock.client_id, "host-c");
      break;
    case TLINK:
      b.tlink.dfid = 1;
      b.tlink.fid = 2;
      std::strcpy(b.tlink.name, "hard");
      break;
    case TMKDIR:
      b.tmkdir.dfid = 1;
      std::strcpy(b.tmkdir.name, "subdir");
      b.tmkdir.mode = 0755;
      b.tmkdir.gid = 50;
      break;
    case TRENAMEAT:
      b.trenameat.olddirfid = 1;
      std::strcpy(b.trenameat.oldname, "old");
      b.trenameat.newdirfid = 2;
      std::strcpy(b.trenameat.newname, "new");
      break;
    case TUNLINKAT:
      b.tunlinkat.dirfid = 1;
      std::strcpy(b.tunlinkat.name, "gone");
      b.tunlinkat.flags = 0x200;
      break;
    case TSETVMCONTEXTID:
      b.tsetvmcontextid.wexad = 0x1234;
      break;
    case RSETVMCONTEXTID:
      b.rsetvmcontextid.handle = 0xdeadbeef00000001ull;
      break;
    case TRPC:
    case RRPC:
      // A count smaller than the sample array shows that the codec goes by the count and not by
      // the end of the text.
      b.rpc.count = 20;
      b.rpc.data = SampleBytes();
      break;
    case TWALKX:
    case TWALK:
      b.twalk->fid = 1;
      b.twalk->newfid = 2;
      // Only the counted names are encoded, so this has to agree with the slots filled below.
      b.twalk->nwname = 3;
      std::strcpy(b.twalk->wnames[0], "usr");
      std::strcpy(b.twalk->wnames[1], "share");
      std::strcpy(b.twalk->wnames[2], "doc");
      break;
    case RWALK:
      // Two of the 16 slots are in use, and only those two travel: 2 + 2 * 13 = 28 body bytes.
      b.rwalk.nwqid = 2;
      b.rwalk.wqids[0] = SampleQid(0x80, 1, 0x10);
      b.rwalk.wqids[1] = SampleQid(0, 2, 0x20);
      break;
    case RWALKX:
      b.rwalkx.nwqid = 2;
      b.rwalkx.wqids[0] = SampleQid(0x80, 1, 0x10);
      b.rwalkx.wqids[1] = SampleQid(0, 2, 0x20);
      // Every byte differs, 0xa0 up to 0xbf, so a shifted or reversed copy shows. RLCREATEX uses
      // another range, starting at 0x50.
      for (uint8_t i = 0; i < 32; i++) b.rwalkx.globalId[i] = uint8_t(0xa0 + i);
      break;
    case RLCREATEX:
      b.rlcreatex.qid = SampleQid(0, 1, 0x77);
      b.rlcreatex.iounit = 4096;
      for (uint8_t i = 0; i < 32; i++) b.rlcreatex.globalId[i] = uint8_t(0x50 + i);
      break;
    case TSETCLIENTUUID:
      for (uint8_t i = 0; i < 16; i++) b.tsetclientuuid.clientUUID[i] = i;
      break;
    case TSETROOTMCSUUID:
      // Counts down from 0xf0 to 0xe1, unlike the client UUID, which counts up from 0.
      for (uint8_t i = 0; i < 16; i++) b.tsetrootmcsuuid.uuid[i] = uint8_t(0xf0 - i);
      break;
    case TCLAIMTAGS:
      b.tclaimtags->numtags = 3;
      // The three tags fill the low byte only, the high byte only and both, so a swap of the two
      // bytes cannot go unseen.
      b.tclaimtags->tags[0] = 1;
      b.tclaimtags->tags[1] = 0x200;
      b.tclaimtags->tags[2] = 0xfffe;
      break;
    case TREADX:
    case TWRITEX:
      b.treadx->fid = 9;
      // Beyond 32 bits on purpose: cut to 32 bits this offset would become 0.
      b.treadx->off = 1ull << 33;
      b.treadx->size = 8192;
      b.treadx->start = 512;
      // Start 512 plus size 8192 ends at 8704, which is past two pages of 4096 bytes and so needs
      // a third.
      b.treadx->npages = 3;
      b.treadx->pages[0] = 0x1000;
      b.treadx->pages[1] = 0x1001;
      b.treadx->pages[2] = 0x2000;
      break;
    // These three replies carry nothing but a count and share one member.
    case RREADX:
    case RWRITEX:
    case RWRITE:
      b.rcount.count = 4096;
      break;
    case TVERSION:
    case RVERSION:
      b.tversion.msize = 65536;
      std::strcpy(b.tversion.version, "9P2000.X");
      break;
    case TATTACH:
      b.tattach.fid = 1;
      // All bits set is the protocol's value for "no fid", here meaning no authentication fid.
      b.tattach.afid = 0xffffffff;
      std::strcpy(b.tattach.uname, "root");
      std::strcpy(b.tattach.aname, "/vol0");
      b.tattach.n_uname = 0;
      break;
    case TFLUSH:
      b.tflush.oldtag = 0x33;
      break;
    case TREAD:
      b.tread.fid = 2;
      b.tread.offset = 4096;
      b.tread.count = 65536;
      break;
    case RREAD:
      // The data pointer refers to the static sample array; the descriptor does not own it and
      // nobody frees it.
      b.rread.count = kSampleBytesCount;
      b.rread.data = SampleBytes();
      break;
    case TWRITE:
      b.twrite.fid = 2;
      b.twrite.offset = 8192;
      b.twrite.count = kSampleBytesCount;
      b.twrite.data = SampleBytes();
      break;
    case TCLUNK:
      b.tclunk.fid = 2;
      break;
    case TSHMMAP:
    case TSHMUNMAP:
      b.tshmmap->flags = 1;
      // A size unlike the entry count and the entries themselves, so that mixed-up fields would
      // show.
      b.tshmmap->entrySize = 2 * 4096;
      b.tshmmap->numEntries = 2;
      b.tshmmap->entries[0] = 0x3000;
      b.tshmmap->entries[1] = 0x4000;
      break;
    case TXATTRSET:
      b.txattrset.fid = 5;
      std::strcpy(b.txattrset.name, "user.mime");
      b.txattrset.attr_size = 10;
      b.txattrset.flags = 2;
      // Zero here, the exception to non-zero samples; DialectEdgeCases sends another value through
      // this byte.
      b.txattrset.reserved = 0;
      b.txattrset.value = SampleBytes();
      break;
    default:  // empty bodies
      break;
  }
}

// Encodes `d` into a whole frame with its size patched; empty on failure.
inline std::vector<uint8_t> EncodeFrame(const P9CmdDesc* d, size_t capacity = 1 << 17) {
  // 128 KiB is ample for the largest directory reply, 7 + 4 + 128 * 279 = 35723 bytes, so a
  // failure with the default capacity comes from the message and not from lack of room.
  std::vector<uint8_t> frame(capacity);
  P9Buff b{frame.data(), frame.size(), 0};
  if (P9Cmd_Serialize(d, &b) != TSK_OK) return {};
  frame.resize(b.pos);
  // The serialiser leaves the first four bytes for its caller. The position after encoding counts
  // them as well, so it is the whole frame length.
  P9PutLE32(frame.data(), static_cast<uint32_t>(b.pos));
  return frame;
}

// The sample frame of `type` (tag 0x1234 + type).
inline std::vector<uint8_t> SampleFrame(uint8_t type) {
  // Adding the type gives each message a different tag, for instance 0x123b for RLERROR (7), so a
  // constant or stale tag is noticed.
  P9CmdDescHolder d(type, static_cast<uint16_t>(0x1234 + type));
  FillSample(d.get());
  return EncodeFrame(d.get());
}

// Decodes a whole frame (size field first) into `d`, which gets the
// out-of-line body of the frame's type.
inline TSK_ReturnStatus DecodeFrame(const std::vector<uint8_t>& frame, P9CmdDesc* d) {
  // Resets the descriptor, including its allocation pointer, so `d` must not own a body on entry.
  // Doing it before the length check leaves `d` in a defined state even when the frame is refused.
  P9Cmd_Init(d);
  // Four size bytes and the type byte are the least needed to read the type at index 4.
  if (frame.size() < 5) return TSK_BAD_PARAM;
  d->type = frame[4];
  P9Cmd_AllocBody(d);
  // The decoder starts at the type byte, so the size field is skipped. Byte data in `d` will point
  // into `frame`, which has to outlive its use; the caller frees the body.
  P9Buff b{const_cast<uint8_t*>(frame.data()) + 4, frame.size() - 4, 0};
  return P9Cmd_Deserialize(&b, d);
}

}  // namespace p9test
